/*
 * Builds the fixed catalogues of gateway and LLM provider kinds, serves each as a JSON array from
 * its GET handler, and maps each kind to the settings and secrets it cannot run without. The
 * constant arrays back the spans returned by gateway_options and llm_provider_options, and
 * options_json turns such a span into the response body, which each handler builds once and keeps.
 * Every span handed out points at static storage, so callers may keep it.
 */
#include "local_api/setup/options.hpp"

#include "common/json.hpp"

namespace tovi::api {

namespace {

using json::Json;

// Array order is the order the options are listed in. Adding a kind means growing this array and
// the kind's EnumNames list, because kind_name indexes that list by the enum's value.
constexpr std::array<GatewayOption, 4> kGatewayOptions{{
    {GatewayKind::Telegram, "Telegram",
     "Collect bot token, chat routing, and delivery defaults for Telegram notifications."},
    {GatewayKind::Discord, "Discord", "Stage guild, channel, and bot configuration for Discord delivery."},
    {GatewayKind::Email, "Email",
     "Stage an IMAP + SMTP mailbox so Hermes can poll inbound email and send replies."},
    {GatewayKind::Webhook, "Webhook",
     "Stage an inbound signed webhook route with an optional event filter, prompt template, and reply "
     "delivery target."},
}};

constexpr std::array<LlmProviderOption, 5> kLlmProviderOptions{{
    {LlmProviderKind::Ollama, "Ollama", "Connect to a local or remote Ollama host with model and timeout settings."},
    {LlmProviderKind::OpenAi, "OpenAI", "Stage OpenAI API base settings, model choice, and secret key handling."},
    {LlmProviderKind::AzureOpenAi, "Azure OpenAI",
     "Stage Azure endpoint, deployment, API version, and access key settings."},
    {LlmProviderKind::Google, "Google", "Stage Google model selection and API credential handling."},
    {LlmProviderKind::OpenAiCompatible, "OpenAI-Compatible",
     "Stage a custom compatible endpoint with model and optional auth token."},
}};

// Shared key lists at namespace scope, so the spans in RequiredFields that point at them stay
// valid after the call returns.
constexpr std::array<std::string_view, 0> kNone{};
constexpr std::array<std::string_view, 1> kBotToken{"bot_token"};
constexpr std::array<std::string_view, 1> kApiKey{"api_key"};

// Each option becomes an object with "kind" (the wire name), "label" and "description", in
// catalogue order, for example {"kind":"telegram","label":"Telegram","description":"..."}.
template <class Option>
std::string options_json(std::span<const Option> options) {
  Json out = Json::array();
  for (const auto& o : options) {
    Json entry = Json::object();
    entry["kind"] = kind_name(o.kind);
    entry["label"] = o.label;
    entry["description"] = o.description;
    out.push_back(std::move(entry));
  }
  return json::to_compact(out);
}

}  // namespace

std::span<const GatewayOption> gateway_options() { return kGatewayOptions; }
std::span<const LlmProviderOption> llm_provider_options() { return kLlmProviderOptions; }

RequiredFields required_fields(GatewayKind kind) {
  // Static, like the shared lists, so the returned spans do not point at locals that are gone once
  // the function returns.
  static constexpr std::array<std::string_view, 1> telegram{"chat_id"};
  static constexpr std::array<std::string_view, 2> discord{"guild_id", "channel_id"};
  static constexpr std::array<std::string_view, 4> email{"imap_host", "imap_port", "smtp_host", "smtp_port"};
  static constexpr std::array<std::string_view, 1> email_secrets{"smtp_password"};
  static constexpr std::array<std::string_view, 1> webhook{"route_name"};
  static constexpr std::array<std::string_view, 1> webhook_secrets{"secret"};
  // Telegram and Discord both need the "bot_token" secret, but different settings.
  switch (kind) {
    case GatewayKind::Telegram: return {telegram, kBotToken};
    case GatewayKind::Discord: return {discord, kBotToken};
    case GatewayKind::Email: return {email, email_secrets};
    case GatewayKind::Webhook: return {webhook, webhook_secrets};
  }
  // Reached only for a value outside the enum; empty lists mean nothing is required.
  return {kNone, kNone};
}

RequiredFields required_fields(LlmProviderKind kind) {
  static constexpr std::array<std::string_view, 1> model{"model"};
  static constexpr std::array<std::string_view, 3> azure{"endpoint", "deployment", "api_version"};
  static constexpr std::array<std::string_view, 2> compatible{"base_url", "model"};
  static constexpr std::array<std::string_view, 1> ollama{"base_url"};
  switch (kind) {
    // The model ("default", or "model" in its place) and the cloud key depend
    // on other settings.
    case LlmProviderKind::Ollama: return {ollama, kNone};
    // OpenAI and Google need only "model" and the "api_key" secret; the Ollama cloud key is
    // checked in readiness instead.
    case LlmProviderKind::OpenAi: return {model, kApiKey};
    case LlmProviderKind::AzureOpenAi: return {azure, kApiKey};
    case LlmProviderKind::Google: return {model, kApiKey};
    case LlmProviderKind::OpenAiCompatible: return {compatible, kNone};
  }
  return {kNone, kNone};
}

HttpResponse get_gateway_options(const LocalApiService&, const HttpRequest&) {
  // The catalogue never changes, so the body is built on the first request and reused; the service
  // and request are not consulted.
  static const std::string body = options_json(gateway_options());
  return HttpResponse::json(200, body);
}

HttpResponse get_llm_provider_options(const LocalApiService&, const HttpRequest&) {
  static const std::string body = options_json(llm_provider_options());
  return HttpResponse::json(200, body);
}

}  // namespace tovi::api
