#pragma once

// What the HTTP side hands the engine: the validated draft with its secrets.
// The engine never changes these records.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::provisioner {

// Ordered by key, so the same draft always gives the same JSON text.
using StringMap = std::map<std::string, std::string>;

struct GatewayInput {
  std::string id;
  // "telegram", "discord", "email" or "webhook"; free text to the engine.
  std::string kind;
  bool enabled = false;
  StringMap settings;
  StringMap secrets;

  bool operator==(const GatewayInput&) const = default;
};

struct LlmProviderInput {
  std::string kind;
  StringMap settings;
  StringMap secrets;

  bool operator==(const LlmProviderInput&) const = default;
};

struct ProvisioningInput {
  std::optional<std::string> device_name;
  std::optional<std::string> timezone;
  // Every gateway of the draft, enabled or not, in draft order.
  std::vector<GatewayInput> gateways;
  std::optional<LlmProviderInput> llm_provider;

  bool operator==(const ProvisioningInput&) const = default;
};

// The trimmed value of `key` in a settings or secrets map; nothing when the
// key is absent or the value blank. Every reader of the inputs goes through it.
std::optional<std::string> setting_value(const StringMap& map, std::string_view key);

// Compact JSON: keys in declaration order, null for absent values, maps in
// ascending byte order of their keys. Holds secrets: never log or show it.
std::string input_json_text(const ProvisioningInput& input);

}  // namespace tovi::provisioner
