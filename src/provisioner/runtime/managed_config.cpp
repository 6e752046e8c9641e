/*
 * Turns a validated draft into the installed Hermes runtime's configuration.
 * ManagedGatewayRuntimeSettings::from_input folds the enabled gateways into one set of values per
 * platform. managed_runtime_config_entries adds the base and provider keys, and
 * managed_runtime_secret_entries builds the environment keys. materialize_managed_runtime_config
 * checks every refusal first, then runs one runtime command per entry in that order, writes the
 * webhook routes and refreshes the CLI access rule last. A failing command stops the run, and the
 * keys applied before it stay applied.
 */
#include "provisioner/runtime/managed_config.hpp"

#include <set>

#include <fmt/format.h>

#include "provisioner/runtime/cli_access.hpp"
#include "provisioner/command_runner.hpp"
#include "provisioner/runtime/gateway_settings.hpp"
#include "provisioner/validation/provider_settings.hpp"
#include "provisioner/provisioner.hpp"
#include "provisioner/runtime/runtime.hpp"
#include "provisioner/runtime/webhook_subscriptions.hpp"

namespace tovi::provisioner {

namespace {

// Exact, case-sensitive match; an enabled gateway of any other kind blocks materialization.
bool is_supported_gateway_kind(std::string_view kind) {
  return kind == "telegram" || kind == "discord" || kind == "email" || kind == "webhook";
}

// Argument list for the runtime binary, shared by the config entries and the environment entries.
std::vector<std::string> config_set_args(const ManagedRuntimeEntry& entry) {
  return {"config", "set", entry.key, entry.value};
}

}  // namespace

std::expected<ManagedGatewayRuntimeSettings, ProvisionerError> ManagedGatewayRuntimeSettings::from_input(
    const std::vector<GatewayInput>& gateways) {
  // Webhook gateways feed no field here; managed_runtime_config_entries and the webhook routes
  // read them from the input directly.
  const GatewayRefs telegram = enabled_gateways_of_kind(gateways, "telegram");
  const GatewayRefs discord = enabled_gateways_of_kind(gateways, "discord");
  const GatewayRefs email = enabled_gateways_of_kind(gateways, "email");

  ManagedGatewayRuntimeSettings out;
  // The readers have no side effects; only the first error is reported.
  std::optional<ProvisionerError> error;
  // Every reader has already run when take is called, because the results are its arguments. After
  // the first error the remaining results are ignored, their targets stay empty, and the whole
  // value is discarded in favour of that error.
  const auto take = [&error](auto result, std::optional<std::string>& target) {
    if (error) return;
    if (result) {
      target = std::move(*result);
    } else {
      error = std::move(result.error());
    }
  };
  // List fields cannot fail, because they merge distinct values instead of requiring agreement.
  out.telegram_chat_ids = collect_gateway_setting_values(telegram, "chat_id");
  out.telegram_allowed_users = collect_gateway_list_setting_values(telegram);
  take(unique_gateway_secret(telegram, "bot_token"), out.telegram_bot_token);
  out.discord_channel_ids = collect_gateway_setting_values(discord, "channel_id");
  out.discord_allowed_users = collect_gateway_list_setting_values(discord);
  take(unique_gateway_secret(discord, "bot_token"), out.discord_bot_token);
  take(unique_gateway_email_address(email), out.email_address);
  take(unique_gateway_secret(email, "smtp_password"), out.email_password);
  take(unique_gateway_setting(email, "imap_host"), out.imap_host);
  take(unique_gateway_setting(email, "imap_port"), out.imap_port);
  take(unique_gateway_setting(email, "smtp_host"), out.smtp_host);
  take(unique_gateway_setting(email, "smtp_port"), out.smtp_port);
  if (error) return std::unexpected(std::move(*error));
  return out;
}

std::optional<std::string> unsupported_gateway_kinds_message(const std::vector<GatewayInput>& gateways) {
  std::set<std::string> kinds;
  // Disabled gateways never block, whatever their kind. The set sorts and deduplicates, so kinds
  // 'b', 'a', 'b' are listed as 'a, b' with one sentence each.
  for (const auto& gateway : gateways) {
    if (gateway.enabled && !is_supported_gateway_kind(gateway.kind)) kinds.insert(gateway.kind);
  }
  if (kinds.empty()) return std::nullopt;
  std::string listed;
  std::string sentences;
  for (const auto& kind : kinds) {
    // Separators go before every kind but the first: ", " in the list and a space between
    // sentences.
    if (!listed.empty()) {
      listed += ", ";
      sentences += ' ';
    }
    listed += kind;
    sentences += fmt::format(
        "Gateway kind '{}' still needs additional managed-runtime wiring beyond the current Telegram, Discord, "
        "Email, and Webhook path.",
        kind);
  }
  return fmt::format(
      "Managed runtime gateway materialization is currently wired for Telegram, Discord, Email, and Webhook only. "
      "The enabled gateway kinds [{}] can be validated, but they cannot yet be activated through the on-device "
      "Hermes gateway. {} Reconfigure the draft to use Telegram, Discord, Email, or Webhook, or wait for a later "
      "Phase 3 slice.",
      listed, sentences);
}

std::expected<ManagedRuntimeEntries, ProvisionerError> managed_runtime_config_entries(
    const ProvisioningInput& input, const LlmProviderInput& provider, const ManagedGatewayRuntimeSettings& settings) {
  // A single enabled webhook gateway turns the webhook platform on; the host and port below are
  // written either way.
  const bool webhook_enabled = !enabled_gateways_of_kind(input.gateways, "webhook").empty();
  ManagedRuntimeEntries entries{
      {"timezone", input.timezone.value_or("")},
      {"telegram.allowed_chats", settings.telegram_chat_ids},
      {"discord.allowed_channels", settings.discord_channel_ids},
      {"platforms.webhook.enabled", webhook_enabled ? "true" : "false"},
      {"platforms.webhook.extra.host", "0.0.0.0"},
      {"platforms.webhook.extra.port", "8644"},
      {"model.api_mode", ""},
      {"auxiliary.title_generation.provider", "auto"},
      {"auxiliary.title_generation.model", ""},
  };

  const StringMap& s = provider.settings;
  std::string model_provider;
  // Starting as empty successes lets a branch skip the base_url lookup when the model lookup
  // failed. The checks below then report the model error first.
  std::expected<std::string, ProvisionerError> model = std::string();
  std::expected<std::string, ProvisionerError> base_url = std::string();
  std::optional<std::string> api_mode;
  // For ollama, open-ai-compatible and azure-open-ai, the base URL is required and is read only
  // after the model succeeds. open-ai and google fall back to a built-in default base URL.
  if (provider.kind == "ollama") {
    model_provider = "custom";
    model = required_model_setting(s, "default", "model", "ollama");
    if (model) base_url = required_provider_setting(s, "base_url", "ollama");
  } else if (provider.kind == "open-ai") {
    model_provider = "openai";
    model = required_model_setting(s, "open-ai");
    base_url = base_url_or_default(s, kOpenAiDefaultBaseUrl);
  } else if (provider.kind == "open-ai-compatible") {
    model_provider = "custom";
    model = required_model_setting(s, "open-ai-compatible");
    if (model) base_url = required_provider_setting(s, "base_url", "open-ai-compatible");
  } else if (provider.kind == "google") {
    model_provider = "google";
    model = required_model_setting(s, "google");
    base_url = base_url_or_default(s, kGoogleDefaultBaseUrl);
    api_mode = "google";
  } else if (provider.kind == "azure-open-ai") {
    model_provider = "azure-open-ai";
    // For Azure, the model value is its deployment name and the base URL is its endpoint.
    model = required_provider_setting(s, "deployment", "azure-open-ai");
    if (model) base_url = required_provider_setting(s, "endpoint", "azure-open-ai");
    api_mode = "azure-open-ai";
  } else {
    return std::unexpected(ProvisionerError::message(fmt::format(
        "Managed runtime materialization is currently wired for ollama, open-ai, azure-open-ai, google, and "
        "open-ai-compatible providers. '{}' is not supported yet.",
        provider.kind)));
  }
  // Model errors win over base URL errors, so a draft missing both reports the model.
  if (!model) return std::unexpected(std::move(model.error()));
  if (!base_url) return std::unexpected(std::move(base_url.error()));

  entries.push_back({"model.provider", std::move(model_provider)});
  entries.push_back({"model.default", std::move(*model)});
  entries.push_back({"model.base_url", std::move(*base_url)});
  // Pushed after the blank base model.api_mode, so the later command for that key carries the
  // provider's mode; providers without a mode leave only the blank.
  if (api_mode) entries.push_back({"model.api_mode", std::move(*api_mode)});
  return entries;
}

ManagedRuntimeEntries managed_runtime_secret_entries(const ManagedGatewayRuntimeSettings& settings,
                                                     const LlmProviderInput& provider) {
  const std::string& kind = provider.kind;
  // The provider's api_key secret, or an empty string when this environment key does not belong to
  // the provider kind.
  const auto api_key = [&](bool applies) {
    return applies ? setting_value(provider.secrets, "api_key").value_or("") : std::string();
  };
  const auto azure_setting = [&](std::string_view key) {
    return kind == "azure-open-ai" ? setting_value(provider.settings, key).value_or("") : std::string();
  };
  // An ollama provider without a provider setting counts as plain ollama, so OLLAMA_API_KEY stays
  // empty unless the setting is exactly ollama-cloud.
  const bool ollama_cloud =
      kind == "ollama" && setting_value(provider.settings, "provider").value_or("ollama") == "ollama-cloud";
  std::string azure_endpoint;
  // The endpoint is read through provider_url_value rather than setting_value; other kinds leave
  // it empty.
  if (kind == "azure-open-ai") azure_endpoint = provider_url_value(provider.settings, "endpoint").value_or("");

  // open-ai and open-ai-compatible share OPENAI_API_KEY, and the two base URL keys are always
  // written empty.
  return {
      {"TELEGRAM_ALLOWED_USERS", settings.telegram_allowed_users},
      {"DISCORD_ALLOWED_USERS", settings.discord_allowed_users},
      {"TELEGRAM_BOT_TOKEN", settings.telegram_bot_token.value_or("")},
      {"DISCORD_BOT_TOKEN", settings.discord_bot_token.value_or("")},
      {"EMAIL_ADDRESS", settings.email_address.value_or("")},
      {"EMAIL_PASSWORD", settings.email_password.value_or("")},
      {"EMAIL_IMAP_HOST", settings.imap_host.value_or("")},
      {"EMAIL_IMAP_PORT", settings.imap_port.value_or("")},
      {"EMAIL_SMTP_HOST", settings.smtp_host.value_or("")},
      {"EMAIL_SMTP_PORT", settings.smtp_port.value_or("")},
      {"OPENAI_API_KEY", api_key(kind == "open-ai" || kind == "open-ai-compatible")},
      {"OLLAMA_API_KEY", api_key(ollama_cloud)},
      {"AZURE_OPENAI_API_KEY", api_key(kind == "azure-open-ai")},
      {"AZURE_OPENAI_API_VERSION", azure_setting("api_version")},
      {"AZURE_OPENAI_DEPLOYMENT", azure_setting("deployment")},
      {"AZURE_OPENAI_ENDPOINT", std::move(azure_endpoint)},
      {"GOOGLE_API_KEY", api_key(kind == "google")},
      {"OPENAI_BASE_URL", ""},
      {"CUSTOM_BASE_URL", ""},
  };
}

OperationResult materialize_managed_runtime_config(const Provisioner& provisioner, const ProvisioningInput& input) {
  // Unsupported kinds return a blocked outcome rather than an error, before any path or binary is
  // looked at.
  if (auto blocked = unsupported_gateway_kinds_message(input.gateways)) {
    return OperationOutcome::blocked(std::move(*blocked));
  }
  const ProvisionerPaths& paths = provisioner.paths;
  // No command can run without the binary, so its absence is an error at this point.
  const auto binary = resolve_runtime_hermes_binary(paths);
  if (!binary) {
    return std::unexpected(ProvisionerError::message(
        "Cannot materialize the managed Hermes runtime config before the runtime binary exists."));
  }
  const RuntimeEnvironment environment = runtime_environment(paths);
  if (!input.llm_provider) {
    return std::unexpected(ProvisionerError::message(
        "Cannot materialize the managed runtime config before an LLM provider is staged."));
  }
  const LlmProviderInput& provider = *input.llm_provider;

  // Everything that can be refused is checked before the first command runs.
  auto settings = ManagedGatewayRuntimeSettings::from_input(input.gateways);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto config_entries = managed_runtime_config_entries(input, provider, *settings);
  if (!config_entries) return std::unexpected(std::move(config_entries.error()));

  // Config keys are applied in entry order. The loop stops at the first failed command, and the
  // keys before it stay set.
  for (const auto& entry : *config_entries) {
    auto applied = run_runtime_hermes_command(*binary, environment, config_set_args(entry),
                                              fmt::format("Hermes managed config key '{}'", entry.key));
    if (!applied) return std::unexpected(std::move(applied.error()));
  }

  for (const auto& entry : managed_runtime_secret_entries(*settings, provider)) {
    // A failure message reaches the progress record, which anyone may read:
    // show the command with its value replaced.
    std::string display =
        CommandSpec::direct(std::string(kRuntimeBinarySource), binary->string(),
                            {"config", "set", entry.key, "<redacted>"})
            .display;
    auto applied = run_runtime_hermes_command(*binary, environment, config_set_args(entry),
                                              fmt::format("Hermes managed env key '{}'", entry.key),
                                              std::move(display));
    if (!applied) return std::unexpected(std::move(applied.error()));
  }

  // Written after the environment keys and before the access refresh; a failure here also leaves
  // every key above applied.
  if (auto written = write_managed_webhook_subscriptions(paths, input.gateways); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Hermes has just (re)written .env; give it the CLI access group and mode.
  if (auto refreshed = refresh_runtime_cli_access(paths, *binary); !refreshed) {
    return std::unexpected(std::move(refreshed.error()));
  }
  return OperationOutcome::completed();
}

}  // namespace tovi::provisioner
