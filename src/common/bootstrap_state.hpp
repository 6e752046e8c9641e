/*
 * Declares the device state record kept in the bootstrap state file: identity, provisioning stage,
 * Wi-Fi details and completion flag, with timestamps. Declares its JSON encoders and decoders and
 * the load and save functions. Provisioning stages travel as the text names listed in EnumNames.
 */
#pragma once

// The device state file shared with the onboarding services.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/device_error.hpp"
#include "common/json.hpp"

namespace tovi::common {

// Each enumerator's position selects its wire name in the names array below.
enum class ProvisioningStage { Idle, Receiving, Connecting, Connected, Failed, RetryRequired };

struct DeviceIdentity {
  std::string hostname;
  std::string hardware_model;
  std::optional<std::string> serial_number;
  std::optional<std::string> primary_mac;
  bool supported = false;
};

struct WifiState {
  std::optional<std::string> ssid;
  bool hidden = false;
  std::optional<std::string> country;
  std::optional<std::string> ip_address;
  std::optional<std::string> last_error;
};

struct BootstrapState {
  // Kept as the file's format version; 0 only as the default before a load.
  std::uint16_t version = 0;
  DeviceIdentity device;
  ProvisioningStage provisioning = ProvisioningStage::Idle;
  WifiState wifi;
  bool setup_complete = false;
  std::uint64_t created_at_unix = 0;
  std::uint64_t updated_at_unix = 0;
};

void to_json(json::Json& j, const DeviceIdentity& v);
void to_json(json::Json& j, const WifiState& v);
void to_json(json::Json& j, const BootstrapState& v);

// Nothing when the file is absent; Io or Json when it exists but is unusable.
std::expected<std::optional<BootstrapState>, DeviceError> load_state(const std::filesystem::path& path);
std::expected<void, DeviceError> save_state(const std::filesystem::path& path, const BootstrapState& state);

// Sets updated_at_unix to now.
void touch(BootstrapState& state);

}  // namespace tovi::common

template <>
struct tovi::json::EnumNames<tovi::common::ProvisioningStage> {
  // Six names, in the same order as the six enumerators. Reordering either list changes which
  // stage a stored name decodes to.
  static constexpr std::array<std::string_view, 6> names{"idle",   "receiving", "connecting",
                                                         "connected", "failed", "retry-required"};
};

// Declared here so that `required<DeviceIdentity>` and the other reads can find them; they are
// defined in the source file.
template <>
struct tovi::json::Decoder<tovi::common::DeviceIdentity> {
  static tovi::common::DeviceIdentity decode(const Node& n);
};
template <>
struct tovi::json::Decoder<tovi::common::WifiState> {
  static tovi::common::WifiState decode(const Node& n);
};
template <>
struct tovi::json::Decoder<tovi::common::BootstrapState> {
  static tovi::common::BootstrapState decode(const Node& n);
};
