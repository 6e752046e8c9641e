/*
 * Converts the setup draft records to and from JSON: the stored draft file, the secrets file, the
 * view sent to clients, and request bodies. Secret values appear only in the secrets record, keyed
 * by gateway id, while the view replaces them with lists of secret field names. Decoders for
 * stored files are stricter than those for requests: a stored draft must carry version,
 * updated_at_unix and gateways, whereas a request may omit every list and map.
 */
#include "local_api/setup/draft_json.hpp"

namespace tovi::api {

using json::Json;

namespace {

// Same shape as a view entry without secret_fields; used for the draft file, so secret values
// never land there.
Json gateway_json(const GatewayDraftStored& g) {
  Json j = Json::object();
  j["id"] = g.id;
  j["kind"] = kind_name(g.kind);
  j["enabled"] = g.enabled;
  j["settings"] = g.settings;
  return j;
}

Json provider_json(const LlmProviderDraftStored& p) {
  Json j = Json::object();
  j["kind"] = kind_name(p.kind);
  j["settings"] = p.settings;
  return j;
}

}  // namespace

void to_json(Json& j, const SetupDraftRecord& v) {
  j = Json::object();
  j["version"] = v.version;
  j["updated_at_unix"] = v.updated_at_unix;
  j["device_name"] = json::or_null(v.device_name);
  j["timezone"] = json::or_null(v.timezone);
  j["gateways"] = Json::array();
  for (const auto& g : v.gateways) j["gateways"].push_back(gateway_json(g));
  // No provider is written as JSON null, not left out.
  j["llm_provider"] = v.llm_provider ? provider_json(*v.llm_provider) : Json(nullptr);
}

void to_json(Json& j, const SetupSecretsRecord& v) {
  j = Json::object();
  j["updated_at_unix"] = v.updated_at_unix;
  j["gateways"] = Json::object();
  // Here gateways is an object keyed by gateway id, unlike the draft's array; build_setup_view
  // matches secrets to gateways by that id.
  for (const auto& [id, secrets] : v.gateways) j["gateways"][id] = secrets;
  // Written even when empty, since the record holds a map rather than an optional.
  j["llm_provider"] = v.llm_provider;
}

void to_json(Json& j, const SetupDraftView& v) {
  j = Json::object();
  j["version"] = v.version;
  j["updated_at_unix"] = v.updated_at_unix;
  j["device_name"] = json::or_null(v.device_name);
  j["timezone"] = json::or_null(v.timezone);
  j["gateways"] = Json::array();
  for (const auto& g : v.gateways) {
    Json e = Json::object();
    e["id"] = g.id;
    e["kind"] = kind_name(g.kind);
    e["enabled"] = g.enabled;
    e["settings"] = g.settings;
    e["secret_fields"] = g.secret_fields;
    j["gateways"].push_back(std::move(e));
  }
  // Mirrors the draft file's provider form plus secret_fields; no provider gives null.
  if (v.llm_provider) {
    Json p = Json::object();
    p["kind"] = kind_name(v.llm_provider->kind);
    p["settings"] = v.llm_provider->settings;
    p["secret_fields"] = v.llm_provider->secret_fields;
    j["llm_provider"] = std::move(p);
  } else {
    j["llm_provider"] = nullptr;
  }
}

}  // namespace tovi::api

namespace tovi::json {

using namespace tovi::api;

// Settings and secrets default to empty maps, so omitting secrets keeps the stored ones: save
// merges only submitted values that are non-blank after trimming.
GatewayDraftRequest Decoder<GatewayDraftRequest>::decode(const Node& n) {
  const auto o = n.object();
  return GatewayDraftRequest{
      .id = o.required<std::string>("id"),
      .kind = o.required<GatewayKind>("kind"),
      .enabled = o.required<bool>("enabled"),
      .settings = o.value_or<StringMap>("settings", {}),
      .secrets = o.value_or<StringMap>("secrets", {}),
  };
}

LlmProviderDraftRequest Decoder<LlmProviderDraftRequest>::decode(const Node& n) {
  const auto o = n.object();
  return LlmProviderDraftRequest{
      .kind = o.required<LlmProviderKind>("kind"),
      .settings = o.value_or<StringMap>("settings", {}),
      .secrets = o.value_or<StringMap>("secrets", {}),
  };
}

// Every field may be absent; a missing gateways list counts as none, so the saved draft then drops
// all gateways and their stored secrets.
SetupDraftRequest Decoder<SetupDraftRequest>::decode(const Node& n) {
  const auto o = n.object();
  return SetupDraftRequest{
      .device_name = o.optional<std::string>("device_name"),
      .timezone = o.optional<std::string>("timezone"),
      .gateways = o.value_or<std::vector<GatewayDraftRequest>>("gateways", {}),
      .llm_provider = o.optional<LlmProviderDraftRequest>("llm_provider"),
  };
}

// Stored form reads no secrets key; missing settings become an empty map.
GatewayDraftStored Decoder<GatewayDraftStored>::decode(const Node& n) {
  const auto o = n.object();
  return GatewayDraftStored{
      .id = o.required<std::string>("id"),
      .kind = o.required<GatewayKind>("kind"),
      .enabled = o.required<bool>("enabled"),
      .settings = o.optional<StringMap>("settings").value_or(StringMap{}),
  };
}

LlmProviderDraftStored Decoder<LlmProviderDraftStored>::decode(const Node& n) {
  const auto o = n.object();
  return LlmProviderDraftStored{
      .kind = o.required<LlmProviderKind>("kind"),
      .settings = o.optional<StringMap>("settings").value_or(StringMap{}),
  };
}

// Unlike the request, gateways is required here, so a draft file without it fails to load rather
// than reading as empty.
SetupDraftRecord Decoder<SetupDraftRecord>::decode(const Node& n) {
  const auto o = n.object();
  return SetupDraftRecord{
      .version = o.required<std::uint16_t>("version"),
      .updated_at_unix = o.required<std::uint64_t>("updated_at_unix"),
      .device_name = o.optional<std::string>("device_name"),
      .timezone = o.optional<std::string>("timezone"),
      .gateways = o.required<std::vector<GatewayDraftStored>>("gateways"),
      .llm_provider = o.optional<LlmProviderDraftStored>("llm_provider"),
  };
}

// Only updated_at_unix is required; a secrets file that fails to decode is moved aside by the next
// save.
SetupSecretsRecord Decoder<SetupSecretsRecord>::decode(const Node& n) {
  const auto o = n.object();
  return SetupSecretsRecord{
      .updated_at_unix = o.required<std::uint64_t>("updated_at_unix"),
      .gateways = o.optional<std::map<std::string, StringMap>>("gateways").value_or(std::map<std::string, StringMap>{}),
      .llm_provider = o.optional<StringMap>("llm_provider").value_or(StringMap{}),
  };
}

}  // namespace tovi::json
