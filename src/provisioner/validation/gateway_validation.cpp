/*
 * Checks each enabled messaging gateway of a draft, in list order, and records the verdicts in a
 * JSON summary. validate_configured_gateways guards against memory exhaustion and hands off to
 * check_gateways, which calls validate_gateway for each enabled entry. That picks a check by kind:
 * Telegram and Discord issue one GET through http_get, email passes its settings to
 * validate_smtp_gateway, and webhook only checks settings. Each check returns either a
 * GatewayValidationResult, which is a verdict on the draft, or a ProvisionerError when the helper
 * could not run, which ends the step before any summary is written. Server text is passed through
 * redact_secrets, with the gateway's own secret values, before it reaches a verdict.
 */
#include "provisioner/validation/gateway_validation.hpp"

#include <charconv>
#include <limits>
#include <new>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "provisioner/command_runner.hpp"
#include "provisioner/file_writers.hpp"
#include "provisioner/provisioner.hpp"
#include "provisioner/runtime/gateway_settings.hpp"
#include "provisioner/runtime/webhook_subscriptions.hpp"

namespace tovi::provisioner {

namespace {

using json::Json;

// This blocks, rather than fails, a draft with no enabled gateway, and no summary file is written
// in that case.
constexpr std::string_view kNoEnabledGateways = "No enabled gateways are available for validation yet.";

// Counterpart of GatewayValidationResult::failure with the same field order and success set to
// true.
GatewayValidationResult success_result(const GatewayInput& gateway, std::string target,
                                       std::optional<std::uint16_t> http_status, std::string detail) {
  return {gateway.id, gateway.kind, std::move(target), true, http_status, std::move(detail)};
}

// Every trimmed, non-blank secret value of the gateway. Anything a server
// sends back may echo one of them, so server text is passed through these.
std::vector<std::string> gateway_secret_values(const GatewayInput& gateway) {
  std::vector<std::string> values;
  for (const auto& [key, value] : gateway.secrets) {
    if (auto trimmed = setting_value(gateway.secrets, key)) values.push_back(std::move(*trimmed));
  }
  return values;
}

// Headers go out in this order: Accept, then Authorization only when a bot token is passed
// (Discord; Telegram carries its token in the URL), then the validator's User-Agent, since the
// client adds no headers of its own.
std::vector<std::pair<std::string, std::string>> lookup_headers(const std::optional<std::string>& bot_token) {
  std::vector<std::pair<std::string, std::string>> headers{{"Accept", "application/json"}};
  if (bot_token) headers.emplace_back("Authorization", fmt::format("Bot {}", *bot_token));
  headers.emplace_back("User-Agent", std::string(kGatewayValidatorUserAgent));
  return headers;
}

// What the user sees of a failed answer. A refused redirect is reported with
// its own text; a body that could not be read counts as empty.
std::string body_excerpt(const HttpResponse& response, const std::vector<std::string>& secrets) {
  if (response.redirect_refused) return std::string(kOffOriginRedirectText);
  if (response.body_error) return {};
  // The body is redacted first and shortened by truncate_output afterwards, so a cut can only
  // shorten a redaction marker and never expose part of a secret.
  return truncate_output(redact_secrets(response.body, secrets));
}

// A body flagged with body_error is read as empty. It then fails JSON parsing and is reported as
// invalid JSON instead of being parsed in part.
std::string readable_body(const HttpResponse& response) { return response.body_error ? std::string() : response.body; }

// A JSON string as it is, an integer in decimal; nothing for anything else.
std::optional<std::string> telegram_chat_id_text(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  // Unsigned is tested before signed, so a non-negative id such as 12345 prints through this
  // branch and a negative group id such as -100123 through the next.
  if (id.is_number_unsigned()) return fmt::format("{}", id.get<std::uint64_t>());
  if (id.is_number_integer()) return fmt::format("{}", id.get<std::int64_t>());
  return std::nullopt;
}

// Returns null both for a missing key and for a value that is not an object, so nested lookups can
// be chained without a type check. For example, a 'result' that is a string makes the following
// lookup of 'id' null.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A verdict on the gateway, or a fault of the installation (the helper could
// not run the check), which says nothing about the draft.
using GatewayCheck = std::expected<GatewayValidationResult, ProvisionerError>;

// Turns a helper failure into an error of the step, for example "Telegram chat lookup could not
// run: live check helper failed: ...".
std::unexpected<ProvisionerError> check_not_run(std::string_view what, std::string_view why) {
  return std::unexpected(ProvisionerError::message(fmt::format("{} could not run: {}", what, why)));
}

GatewayCheck validate_telegram(const Provisioner& provisioner, const GatewayInput& gateway,
                               const GatewayValidationLimits& limits) {
  // This target is recorded for failures found in the settings, before any URL has been built.
  constexpr std::string_view kInputTarget = "telegram-chat-lookup";
  auto chat_id = required_gateway_field(gateway.settings, "chat_id");
  if (!chat_id) return GatewayValidationResult::failure(gateway, std::string(kInputTarget), {}, chat_id.error().text);
  auto token = required_gateway_field(gateway.secrets, "bot_token");
  if (!token) return GatewayValidationResult::failure(gateway, std::string(kInputTarget), {}, token.error().text);

  // A per-gateway 'api_base_url' setting overrides the provisioner's Telegram base, and the base
  // is used exactly as written.
  const std::string base =
      setting_value(gateway.settings, "api_base_url").value_or(provisioner.config.telegram_api_base_url);
  // The recorded target has the redaction marker where the request URL below carries the token
  // itself. Apart from that path segment, the two strings have the same shape.
  const std::string target = fmt::format("{}/bot{}/getChat?chat_id={}", base, kRedactedText, *chat_id);
  const auto secrets = gateway_secret_values(gateway);

  const HttpResult answer =
      http_get({.url = fmt::format("{}/bot{}/getChat?chat_id={}", base, *token, *chat_id),
                .headers = lookup_headers(std::nullopt),
                .secrets = secrets},
               limits.http);
  // A helper failure leaves the draft unjudged, so it becomes a step error. Any other transport
  // error is a verdict with no HTTP status.
  if (!answer && answer.error().helper_failed) return check_not_run("Telegram chat lookup", answer.error().text);
  if (!answer) {
    return GatewayValidationResult::failure(
        gateway, target, {},
        fmt::format("Telegram chat lookup failed: {}", redact_secrets(answer.error().text, secrets)));
  }
  const std::uint16_t status = answer->status;
  // A status of 400 or more, or a refused off-origin redirect, ends the check with that status and
  // a redacted excerpt of the body.
  if (answer->is_http_error()) {
    return GatewayValidationResult::failure(gateway, target, status,
                                            fmt::format("Telegram chat lookup returned HTTP {}. Body excerpt: {}",
                                                        status, body_excerpt(*answer, secrets)));
  }
  const auto fail = [&](std::string detail) {
    return GatewayValidationResult::failure(gateway, target, status, std::move(detail));
  };

  auto doc = json::parse(readable_body(*answer));
  if (!doc) {
    return fail(fmt::format("telegram lookup returned invalid JSON: {}", redact_secrets(doc.error(), secrets)));
  }
  const Json* ok = member(doc->root, "ok");
  // 'ok' must be the JSON boolean true; the string "true" or the number 1 fails.
  if (ok == nullptr || !ok->is_boolean() || !ok->get<bool>()) {
    return fail("telegram lookup response did not report ok=true");
  }
  const Json* result = member(doc->root, "result");
  if (result == nullptr) return fail("telegram lookup response did not contain a result object");
  const Json* id = member(*result, "id");
  const auto returned = id == nullptr ? std::nullopt : telegram_chat_id_text(*id);
  if (!returned) return fail("telegram lookup response did not contain a chat id");
  // The ids are compared as text, so a staged '0123' does not match a returned 123. The returned
  // value is redacted because it came from the server; the staged value is not.
  if (*returned != *chat_id) {
    return fail(fmt::format("telegram lookup returned chat '{}' instead of expected '{}'",
                            redact_secrets(*returned, secrets), *chat_id));
  }
  return success_result(gateway, target, status, fmt::format("Validated Telegram bot access to chat '{}'.", *chat_id));
}

GatewayCheck validate_discord(const Provisioner& provisioner, const GatewayInput& gateway,
                              const GatewayValidationLimits& limits) {
  constexpr std::string_view kInputTarget = "discord-channel-lookup";
  auto guild_id = required_gateway_field(gateway.settings, "guild_id");
  if (!guild_id) return GatewayValidationResult::failure(gateway, std::string(kInputTarget), {}, guild_id.error().text);
  auto channel_id = required_gateway_field(gateway.settings, "channel_id");
  if (!channel_id) {
    return GatewayValidationResult::failure(gateway, std::string(kInputTarget), {}, channel_id.error().text);
  }
  auto token = required_gateway_field(gateway.secrets, "bot_token");
  if (!token) return GatewayValidationResult::failure(gateway, std::string(kInputTarget), {}, token.error().text);

  std::string_view base = provisioner.config.discord_api_base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  // Here the target is the full request URL, because the token travels in the Authorization header
  // and not in the URL.
  const std::string target = fmt::format("{}/channels/{}", base, *channel_id);
  const auto secrets = gateway_secret_values(gateway);

  const HttpResult answer =
      http_get({.url = target, .headers = lookup_headers(*token), .secrets = secrets}, limits.http);
  if (!answer && answer.error().helper_failed) return check_not_run("Discord channel lookup", answer.error().text);
  if (!answer) {
    return GatewayValidationResult::failure(
        gateway, target, {},
        fmt::format("Discord channel lookup failed: {}", redact_secrets(answer.error().text, secrets)));
  }
  const std::uint16_t status = answer->status;
  if (answer->is_http_error()) {
    return GatewayValidationResult::failure(gateway, target, status,
                                            fmt::format("Discord channel lookup returned HTTP {}. Body excerpt: {}",
                                                        status, body_excerpt(*answer, secrets)));
  }
  const auto fail = [&](std::string detail) {
    return GatewayValidationResult::failure(gateway, target, status, std::move(detail));
  };

  auto doc = json::parse(readable_body(*answer));
  if (!doc) {
    return fail(fmt::format("failed to parse Discord channel response: {}", redact_secrets(doc.error(), secrets)));
  }
  const Json* id = member(doc->root, "id");
  // Both ids must be JSON strings, so a numeric id fails here even when its value matches.
  if (id == nullptr || !id->is_string()) return fail("Discord channel response did not contain 'id'");
  const Json* guild = member(doc->root, "guild_id");
  if (guild == nullptr || !guild->is_string()) return fail("Discord channel response did not contain 'guild_id'");
  const auto& returned_channel = id->get_ref<const std::string&>();
  const auto& returned_guild = guild->get_ref<const std::string&>();
  // The channel is checked before the guild, so a response that is wrong in both reports only the
  // channel.
  if (returned_channel != *channel_id) {
    return fail(fmt::format("Discord channel response returned channel '{}' instead of the staged '{}'",
                            redact_secrets(returned_channel, secrets), *channel_id));
  }
  if (returned_guild != *guild_id) {
    return fail(fmt::format("Discord channel response returned guild '{}' instead of the staged '{}'",
                            redact_secrets(returned_guild, secrets), *guild_id));
  }
  return success_result(
      gateway, target, status,
      fmt::format("Validated Discord bot access to channel '{}' in guild '{}'.", *channel_id, *guild_id));
}

// Decimal digits after an optional "+"; nothing else, and at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // '+25' gives 25 and '0' gives 0. '+', '', '70000', ' 25' and '25x' give nothing, and from_chars
  // into an unsigned value also rejects a leading '-'.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > std::numeric_limits<std::uint16_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Used only when no 'smtp_tls_mode' is set: 587 gives starttls, 465 gives tls, and any other port,
// such as 25, gives none.
std::string_view default_tls_mode(std::uint16_t port) {
  if (port == 587) return "starttls";
  if (port == 465) return "tls";
  return "none";
}

GatewayCheck validate_email(const GatewayInput& gateway, const GatewayValidationLimits& limits) {
  // Every failure found before the probe is recorded against the fixed target 'smtp-auth'.
  const auto fail = [&](std::string detail) {
    return GatewayValidationResult::failure(gateway, "smtp-auth", {}, std::move(detail));
  };
  auto host = required_gateway_field(gateway.settings, "smtp_host");
  if (!host) return fail(host.error().text);
  auto port_text = required_gateway_field(gateway.settings, "smtp_port");
  if (!port_text) return fail(port_text.error().text);
  const auto port = parse_port(*port_text);
  if (!port) return fail("gateway validation requires 'smtp_port' to be a valid integer");
  auto sender = email_sender_address(gateway.settings);
  if (!sender) return fail(sender.error().text);
  // The login name falls back to the sender address when 'smtp_username' is not set.
  std::string username = setting_value(gateway.settings, "smtp_username").value_or(*sender);
  auto password = required_gateway_field(gateway.secrets, "smtp_password");
  if (!password) return fail(password.error().text);
  const std::string mode =
      setting_value(gateway.settings, "smtp_tls_mode").value_or(std::string(default_tls_mode(*port)));
  // An explicit mode is compared exactly, so 'TLS' is refused.
  if (mode != "none" && mode != "starttls" && mode != "tls") {
    return fail(fmt::format(
        "gateway validation requires smtp_tls_mode to be one of 'none', 'starttls', or 'tls', not '{}'", mode));
  }

  std::string target = fmt::format("smtp://{}:{} ({})", *host, *port, mode);
  auto probe = validate_smtp_gateway({.host = std::move(*host),
                                      .port = *port,
                                      .tls_mode = mode,
                                      .sender = std::move(*sender),
                                      .username = std::move(username),
                                      .password = std::move(*password)},
                                     limits.smtp);
  // Same split as the HTTP checks: a helper failure is an error of the step, and any other probe
  // failure is a verdict carrying the probe's own text. On success, the probe's text becomes the
  // detail.
  if (!probe && probe.error().helper_failed) return check_not_run("SMTP validation", probe.error().text);
  if (!probe) return GatewayValidationResult::failure(gateway, std::move(target), {}, std::move(probe.error().text));
  return success_result(gateway, std::move(target), {}, std::move(*probe));
}

// Makes no network call. It checks that the route name normalizes, that a secret exists and that
// the delivery settings resolve, then describes what the runtime will do. It returns only a
// verdict, never a step error.
GatewayValidationResult validate_webhook(const std::vector<GatewayInput>& gateways, const GatewayInput& gateway) {
  // Failures found before the route is known use the target 'webhook-route'; later ones use 'POST
  // /webhooks/<route>'.
  const auto route_failure = [&](const ProvisionerError& error) {
    return GatewayValidationResult::failure(gateway, "webhook-route", {}, error.text);
  };
  auto field = required_gateway_field(gateway.settings, "route_name");
  if (!field) return route_failure(field.error());
  auto route = normalize_webhook_route_name(*field);
  if (!route) return route_failure(route.error());
  auto secret = required_gateway_field(gateway.secrets, "secret");
  if (!secret) return route_failure(secret.error());

  const auto events = webhook_event_filters(gateway.settings);
  // With no event filters, every event type is accepted; otherwise the text lists them, as in
  // 'events [a, b]'.
  const std::string events_text =
      events.empty() ? std::string("all event types") : fmt::format("events [{}]", fmt::join(events, ", "));
  // Only whether a 'prompt' setting exists matters here, not its text.
  const std::string_view accepted = setting_value(gateway.settings, "prompt") ? "the rendered prompt template"
                                                                              : "the full JSON payload";

  std::string target = fmt::format("POST /webhooks/{}", *route);
  // The delivery description is derived from the full gateway list as well as from this gateway's
  // settings.
  auto delivery = managed_webhook_delivery(gateways, gateway.settings);
  if (!delivery) return GatewayValidationResult::failure(gateway, std::move(target), {}, delivery.error().text);
  auto deliver_only = webhook_deliver_only_enabled(gateway.settings);
  if (!deliver_only) return GatewayValidationResult::failure(gateway, std::move(target), {}, deliver_only.error().text);

  const std::string action =
      *deliver_only
          ? fmt::format("deliver {} directly with no agent run, then {}", accepted, delivery->description)
          : fmt::format("invoke the agent with {}, then {}", accepted, delivery->description);
  // Only the secret's length in bytes is reported, never its value.
  std::string detail = fmt::format(
      "Validated inbound webhook route '{}' with a {}-byte HMAC secret. The managed runtime will accept {} and {}.",
      *route, secret->size(), events_text, action);
  return success_result(gateway, std::move(target), {}, std::move(detail));
}

// Kinds are matched exactly and case-sensitively. Any other kind becomes a failure verdict with
// the kind itself as target, and it blocks the run like any other failed check.
GatewayCheck validate_gateway(const Provisioner& provisioner, const std::vector<GatewayInput>& gateways,
                              const GatewayInput& gateway, const GatewayValidationLimits& limits) {
  if (gateway.kind == "telegram") return validate_telegram(provisioner, gateway, limits);
  if (gateway.kind == "discord") return validate_discord(provisioner, gateway, limits);
  if (gateway.kind == "email") return validate_email(gateway, limits);
  if (gateway.kind == "webhook") return validate_webhook(gateways, gateway);
  return GatewayValidationResult::failure(
      gateway, gateway.kind, {},
      fmt::format("Gateway validation is currently wired for Telegram, Discord, email, and webhook gateways. '{}' "
                  "remains pending later Phase 3 work.",
                  gateway.kind));
}

// An absent HTTP status is written as JSON null, as it is for email and webhook checks and for
// transport failures.
Json result_json(const GatewayValidationResult& result) {
  Json j = Json::object();
  j["gateway_id"] = result.gateway_id;
  j["gateway_kind"] = result.gateway_kind;
  j["target"] = result.target;
  j["success"] = result.success;
  j["http_status"] = json::or_null(result.http_status);
  j["detail"] = result.detail;
  return j;
}

}  // namespace

GatewayValidationResult GatewayValidationResult::failure(const GatewayInput& gateway, std::string target,
                                                         std::optional<std::uint16_t> http_status,
                                                         std::string detail) {
  // The id and kind are copied from the input so that every verdict names its gateway.
  return {gateway.id, gateway.kind, std::move(target), false, http_status, std::move(detail)};
}

std::expected<void, ProvisionerError> write_gateway_validation_summary(const std::filesystem::path& path,
                                                                      const GatewayValidationSummary& summary) {
  // The array keeps the order in which the checks were made.
  Json gateways = Json::array();
  for (const auto& result : summary.gateways) gateways.push_back(result_json(result));
  Json j = Json::object();
  j["version"] = summary.version;
  j["draft_fingerprint"] = summary.draft_fingerprint;
  j["validated_at_unix"] = summary.validated_at_unix;
  j["success"] = summary.success;
  j["gateways"] = std::move(gateways);
  return save_json(path, j);
}

namespace {

OperationResult check_gateways(const Provisioner& provisioner, const std::vector<GatewayInput>& gateways,
                               std::uint64_t fingerprint, const GatewayValidationLimits& limits) {
  // Holds pointers into `gateways`, which outlives this call. Disabled gateways are neither
  // checked nor recorded.
  std::vector<const GatewayInput*> enabled;
  for (const auto& gateway : gateways) {
    if (gateway.enabled) enabled.push_back(&gateway);
  }
  if (enabled.empty()) return OperationOutcome::blocked(std::string(kNoEnabledGateways));

  std::vector<GatewayValidationResult> results;
  for (const GatewayInput* gateway : enabled) {
    auto checked = validate_gateway(provisioner, gateways, *gateway, limits);
    // Not a verdict: the summary would record a check that was never made.
    if (!checked) return std::unexpected(std::move(checked.error()));
    results.push_back(std::move(*checked));
    // Stops at the first failed verdict, so later gateways go unchecked and the summary lists the
    // checks up to and including the failure.
    if (!results.back().success) break;
  }

  // results has at least one entry here, because enabled is non-empty and each pass either returns
  // or pushes. The last entry is false only after the break, so it stands for the whole run.
  const bool success = results.back().success;
  const GatewayValidationSummary summary{.draft_fingerprint = fingerprint,
                                         .validated_at_unix = common::now_unix_seconds(),
                                         .success = success,
                                         .gateways = results};
  // A failed write is an error of the step, even when every gateway passed.
  if (auto written = write_gateway_validation_summary(provisioner.paths.gateway_validation_path, summary); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The blocking message is the failed check's own detail.
  if (!success) return OperationOutcome::blocked(results.back().detail);
  return OperationOutcome::completed();
}

}  // namespace

OperationResult validate_configured_gateways(const Provisioner& provisioner, const std::vector<GatewayInput>& gateways,
                                        std::uint64_t fingerprint, const GatewayValidationLimits& limits) {
  // Answers of servers the user named are held and parsed here; running out
  // of memory on one fails the check, not the service.
  try {
    return check_gateways(provisioner, gateways, fingerprint, limits);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ProvisionerError::message("gateway validation ran out of memory"));
  }
}

}  // namespace tovi::provisioner
