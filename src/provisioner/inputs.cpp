/*
 * Builds the draft's JSON text and reads single trimmed settings. The text has one object per
 * gateway in draft order, followed by the provider or null. The fingerprint is computed over this
 * text, including its secrets.
 */
#include "provisioner/inputs.hpp"

#include "common/json.hpp"
#include "common/utf8.hpp"

namespace tovi::provisioner {

using json::Json;

namespace {

Json gateway_json(const GatewayInput& g) {
  Json j = Json::object();
  j["id"] = g.id;
  j["kind"] = g.kind;
  j["enabled"] = g.enabled;
  j["settings"] = g.settings;
  j["secrets"] = g.secrets;
  return j;
}

Json provider_json(const LlmProviderInput& p) {
  Json j = Json::object();
  j["kind"] = p.kind;
  j["settings"] = p.settings;
  j["secrets"] = p.secrets;
  return j;
}

}  // namespace

std::optional<std::string> setting_value(const StringMap& map, std::string_view key) {
  // StringMap uses a plain std::less<std::string>, so find needs a std::string key rather than a
  // string_view.
  const auto it = map.find(std::string(key));
  if (it == map.end()) return std::nullopt;
  // For example, "  8080 " gives "8080", while "   " gives nothing.
  const std::string_view value = common::trim(it->second);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::string input_json_text(const ProvisioningInput& input) {
  Json j = Json::object();
  // Absent values are written as null rather than left out, so every text has the same keys.
  j["device_name"] = json::or_null(input.device_name);
  j["timezone"] = json::or_null(input.timezone);
  Json gateways = Json::array();
  // Gateways keep draft order, so reordering them changes the text and with it the fingerprint.
  for (const auto& g : input.gateways) gateways.push_back(gateway_json(g));
  j["gateways"] = std::move(gateways);
  j["llm_provider"] = input.llm_provider ? provider_json(*input.llm_provider) : Json(nullptr);
  return json::to_compact(j);
}

}  // namespace tovi::provisioner
