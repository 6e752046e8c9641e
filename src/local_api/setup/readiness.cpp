/*
 * Decides whether a staged draft and its secrets are complete enough to start setup orchestration.
 * validate_install_bundle needs at least one enabled gateway and a provider, checks each enabled
 * gateway against its kind's required fields and extra rules, then checks that webhook delivery
 * targets have a matching enabled gateway, and checks the provider last. The first failure found
 * is returned as a 400 whose message starts with a label such as "gateway <id>" or "llm provider".
 * Values are trimmed before every check, so a value of only spaces counts as missing.
 */
#include "local_api/setup/readiness.hpp"

#include <vector>

#include "common/utf8.hpp"

namespace tovi::api {

namespace {

constexpr std::string_view kProviderLabel = "llm provider";

// The rest text starts with a space: "gateway tg1" + " requires setting 'chat_id'".
std::unexpected<ApiError> refuse(std::string_view label, std::string_view rest) {
  return std::unexpected(ApiError::bad_request(std::string(label) + std::string(rest)));
}

// Trimmed value when the key exists.
std::optional<std::string_view> setting(const StringMap& map, std::string_view key) {
  // The map's default comparator is not transparent, so the lookup needs a std::string; the
  // returned view points into the stored value.
  const auto it = map.find(std::string(key));
  if (it == map.end()) return std::nullopt;
  return common::trim(it->second);
}

bool present(const StringMap& map, std::string_view key) {
  const auto v = setting(map, key);
  return v && !v->empty();
}

// `primary`, or `fallback` when `primary` does not exist at all.
bool present_or_fallback(const StringMap& map, std::string_view primary, std::string_view fallback) {
  // The fallback is read only when the primary key is absent; {"sender_email":" ","sender":"a@b"}
  // fails because the blank primary wins.
  const auto v = map.contains(std::string(primary)) ? setting(map, primary) : setting(map, fallback);
  return v && !v->empty();
}

// Applied to the trimmed value: "hook-1" and "9_a" pass, "Hook", "-hook" and "" fail.
bool valid_route_name(std::string_view name) {
  const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (name.empty() || !lower_or_digit(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!lower_or_digit(c) && c != '-' && c != '_') return false;
  }
  return true;
}

std::expected<void, ApiError> validate_webhook(const StringMap& settings, const StringMap& secrets,
                                               std::string_view label) {
  const auto required = required_fields(GatewayKind::Webhook);
  if (auto ok = validate_required_fields(required.settings, required.secrets, settings, secrets, label); !ok) {
    return ok;
  }
  // The dereference relies on the required-field check above having found "route_name".
  if (!valid_route_name(*setting(settings, "route_name"))) {
    return refuse(label,
                  " setting 'route_name' must start with a lowercase letter or digit and then use only "
                  "lowercase letters, digits, '-' or '_'");
  }
  // "deliver" is parsed before "deliver_only", so a bad target is reported first.
  auto delivery = webhook_delivery_kind(settings, label);
  if (!delivery) return std::unexpected(std::move(delivery.error()));
  bool deliver_only = false;
  // A missing or blank "deliver_only" means false; only exactly "true" or "false" are accepted.
  if (const auto v = setting(settings, "deliver_only"); v && !v->empty()) {
    if (*v != "true" && *v != "false") {
      return refuse(label, " setting 'deliver_only' must be 'true' or 'false' when provided");
    }
    deliver_only = *v == "true";
  }
  // A missing "deliver" means log, so "deliver_only" set to "true" without a target is refused.
  if (deliver_only && *delivery == WebhookDelivery::Log) {
    return refuse(label, " setting 'deliver_only' requires 'deliver' to be 'telegram' or 'discord', not 'log'");
  }
  return {};
}

std::expected<void, ApiError> validate_gateway(const GatewayDraftStored& gateway, const StringMap& secrets,
                                               std::string_view label) {
  const auto& settings = gateway.settings;
  switch (gateway.kind) {
    case GatewayKind::Telegram:
    case GatewayKind::Discord: {
      const auto required = required_fields(gateway.kind);
      return validate_required_fields(required.settings, required.secrets, settings, secrets, label);
    }
    case GatewayKind::Email: {
      const auto required = required_fields(gateway.kind);
      if (auto ok = validate_required_fields(required.settings, required.secrets, settings, secrets, label); !ok) {
        return ok;
      }
      if (!present_or_fallback(settings, "sender_email", "sender")) {
        return refuse(label, " requires setting 'sender_email' or legacy setting 'sender'");
      }
      return {};
    }
    case GatewayKind::Webhook:
      return validate_webhook(settings, secrets, label);
  }
  // Reached only for a value outside the enum, which is accepted.
  return {};
}

std::expected<void, ApiError> validate_provider(const LlmProviderDraftStored& provider, const StringMap& secrets) {
  const auto& settings = provider.settings;
  // Kinds other than Ollama are checked by their required fields alone.
  if (provider.kind != LlmProviderKind::Ollama) {
    const auto required = required_fields(provider.kind);
    return validate_required_fields(required.settings, required.secrets, settings, secrets, kProviderLabel);
  }
  // A missing "provider" means plain Ollama; a key that exists but is blank is refused, since it
  // matches neither name.
  const auto flavour = setting(settings, "provider");
  if (flavour && *flavour != "ollama" && *flavour != "ollama-cloud") {
    return refuse(kProviderLabel, " setting 'provider' must be 'ollama' or 'ollama-cloud'");
  }
  if (!present(settings, "base_url")) return refuse(kProviderLabel, " requires setting 'base_url'");
  // "model" stands in only when "default" is absent; the message names only "default".
  if (!present_or_fallback(settings, "default", "model")) return refuse(kProviderLabel, " requires setting 'default'");
  // A missing flavour compares unequal, so only "ollama-cloud" needs the key.
  if (flavour == "ollama-cloud" && !present(secrets, "api_key")) {
    return refuse(kProviderLabel, " requires secret 'api_key'");
  }
  return {};
}

}  // namespace

// Settings are checked before secrets, each in list order, and the first missing key is reported.
std::expected<void, ApiError> validate_required_fields(std::span<const std::string_view> settings_keys,
                                                       std::span<const std::string_view> secret_keys,
                                                       const StringMap& settings, const StringMap& secrets,
                                                       std::string_view label) {
  for (const auto key : settings_keys) {
    if (!present(settings, key)) return refuse(label, " requires setting '" + std::string(key) + "'");
  }
  for (const auto key : secret_keys) {
    if (!present(secrets, key)) return refuse(label, " requires secret '" + std::string(key) + "'");
  }
  return {};
}

// A missing or blank "deliver" means log; the names are compared exactly, after trimming, so
// "Telegram" is refused.
std::expected<WebhookDelivery, ApiError> webhook_delivery_kind(const StringMap& settings, std::string_view label) {
  const auto v = setting(settings, "deliver").value_or("");
  if (v.empty() || v == "log") return WebhookDelivery::Log;
  if (v == "telegram") return WebhookDelivery::Telegram;
  if (v == "discord") return WebhookDelivery::Discord;
  return refuse(label, " setting 'deliver' must be one of 'log', 'telegram', or 'discord'");
}

std::expected<void, ApiError> validate_install_bundle(const SetupDraftBundle& bundle) {
  const auto& draft = bundle.draft;
  // Pointers into the draft's gateway vector, valid while the bundle lives; disabled gateways are
  // never checked.
  std::vector<const GatewayDraftStored*> enabled;
  for (const auto& g : draft.gateways) {
    if (g.enabled) enabled.push_back(&g);
  }
  if (enabled.empty()) {
    return std::unexpected(ApiError::bad_request("enable at least one gateway before starting setup orchestration"));
  }
  if (!draft.llm_provider) {
    return std::unexpected(
        ApiError::bad_request("an LLM provider must be configured before starting setup orchestration"));
  }

  // Lets a gateway with no secrets entry be checked like one with an empty map, so its missing
  // secrets are reported by name.
  static const StringMap kNoSecrets;
  for (const auto* g : enabled) {
    const auto it = bundle.secrets.gateways.find(g->id);
    const StringMap& secrets = it == bundle.secrets.gateways.end() ? kNoSecrets : it->second;
    if (auto ok = validate_gateway(*g, secrets, "gateway " + g->id); !ok) return ok;
  }

  // Cross-platform delivery only once every gateway is sound on its own, so
  // the user fixes a gateway's own fields first.
  const auto enabled_kind = [&](GatewayKind kind) {
    for (const auto* g : enabled) {
      if (g->kind == kind) return true;
    }
    return false;
  };
  // Only enabled gateways count: a webhook with "deliver" "discord" and only a disabled Discord
  // gateway is refused.
  for (const auto* g : enabled) {
    if (g->kind != GatewayKind::Webhook) continue;
    const std::string label = "gateway " + g->id;
    auto delivery = webhook_delivery_kind(g->settings, label);
    if (!delivery) return std::unexpected(std::move(delivery.error()));
    if (*delivery == WebhookDelivery::Discord && !enabled_kind(GatewayKind::Discord)) {
      return refuse(label,
                    " setting 'deliver' is 'discord', but no enabled Discord gateway is staged for cross-platform "
                    "delivery");
    }
    if (*delivery == WebhookDelivery::Telegram && !enabled_kind(GatewayKind::Telegram)) {
      return refuse(label,
                    " setting 'deliver' is 'telegram', but no enabled Telegram gateway is staged for "
                    "cross-platform delivery");
    }
  }

  // The provider is checked last, so any gateway error is reported first.
  return validate_provider(*draft.llm_provider, bundle.secrets.llm_provider);
}

}  // namespace tovi::api
