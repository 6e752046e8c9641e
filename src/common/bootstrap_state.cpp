/*
 * Encodes and decodes the bootstrap state file and wraps its loading and saving. Each `to_json`
 * writes every field, with empty optionals as null. The matching decoder reads the same keys back,
 * so a key renamed on one side must be renamed on the other. A missing required field, a repeated
 * field or a wrong type throws a DecodeError. The storage errors of `load_json` and `save_json`
 * become DeviceError through `from_storage`.
 */
#include "common/bootstrap_state.hpp"

#include "common/clock.hpp"
#include "common/json_files.hpp"

namespace tovi::common {

using json::Json;

void to_json(Json& j, const DeviceIdentity& v) {
  j = Json::object();
  j["hostname"] = v.hostname;
  j["hardware_model"] = v.hardware_model;
  j["serial_number"] = json::or_null(v.serial_number);
  // Written as null rather than omitted, so the key is always present.
  j["primary_mac"] = json::or_null(v.primary_mac);
  j["supported"] = v.supported;
}

void to_json(Json& j, const WifiState& v) {
  j = Json::object();
  j["ssid"] = json::or_null(v.ssid);
  j["hidden"] = v.hidden;
  j["country"] = json::or_null(v.country);
  j["ip_address"] = json::or_null(v.ip_address);
  j["last_error"] = json::or_null(v.last_error);
}

void to_json(Json& j, const BootstrapState& v) {
  j = Json::object();
  j["version"] = v.version;
  j["device"] = v.device;
  // Stored as its wire name text, not as the enumerator's number.
  j["provisioning"] = json::wire_name(v.provisioning);
  j["wifi"] = v.wifi;
  j["setup_complete"] = v.setup_complete;
  j["created_at_unix"] = v.created_at_unix;
  j["updated_at_unix"] = v.updated_at_unix;
}

std::expected<std::optional<BootstrapState>, DeviceError> load_state(const std::filesystem::path& path) {
  auto loaded = load_json<BootstrapState>(path);
  // A storage Io error stays Io; every other storage kind becomes Json.
  if (!loaded) return std::unexpected(DeviceError::from_storage(loaded.error()));
  // The loader's inner optional passes through unchanged, so an absent file yields an empty value
  // rather than an error.
  return std::move(*loaded);
}

std::expected<void, DeviceError> save_state(const std::filesystem::path& path, const BootstrapState& state) {
  auto saved = save_json(path, state);
  if (!saved) return std::unexpected(DeviceError::from_storage(saved.error()));
  return {};
}

// Only updated_at_unix moves; created_at_unix keeps its first value.
void touch(BootstrapState& state) { state.updated_at_unix = now_unix_seconds(); }

}  // namespace tovi::common

namespace tovi::json {

using namespace tovi::common;

DeviceIdentity Decoder<DeviceIdentity>::decode(const Node& n) {
  const auto o = n.object();
  // `hostname`, `hardware_model` and `supported` must be present; the two optional fields may be
  // absent.
  return DeviceIdentity{
      .hostname = o.required<std::string>("hostname"),
      .hardware_model = o.required<std::string>("hardware_model"),
      .serial_number = o.optional<std::string>("serial_number"),
      .primary_mac = o.optional<std::string>("primary_mac"),
      .supported = o.required<bool>("supported"),
  };
}

WifiState Decoder<WifiState>::decode(const Node& n) {
  const auto o = n.object();
  return WifiState{
      .ssid = o.optional<std::string>("ssid"),
      .hidden = o.required<bool>("hidden"),
      .country = o.optional<std::string>("country"),
      .ip_address = o.optional<std::string>("ip_address"),
      .last_error = o.optional<std::string>("last_error"),
  };
}

BootstrapState Decoder<BootstrapState>::decode(const Node& n) {
  const auto o = n.object();
  return BootstrapState{
      .version = o.required<std::uint16_t>("version"),
      .device = o.required<DeviceIdentity>("device"),
      .provisioning = o.required<ProvisioningStage>("provisioning"),
      .wifi = o.required<WifiState>("wifi"),
      .setup_complete = o.required<bool>("setup_complete"),
      .created_at_unix = o.required<std::uint64_t>("created_at_unix"),
      .updated_at_unix = o.required<std::uint64_t>("updated_at_unix"),
  };
}

}  // namespace tovi::json
