#pragma once

// The few engine settings the device image may override through the
// environment. Reading cannot fail: a value that does not work surfaces when a
// step uses it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/appliance_root.hpp"

namespace tovi::provisioner {

inline constexpr std::string_view kDefaultInstallHookPath = "/usr/local/bin/tovi-hermes-agent-install";
inline constexpr std::string_view kDefaultCliBinPath = "/usr/local/bin/hermes";
inline constexpr std::string_view kDefaultGatewayServiceName = "tovi-hermes-gateway.service";
inline constexpr std::string_view kSystemdUnitDir = "/etc/systemd/system";
inline constexpr std::string_view kDefaultSystemctlBin = "systemctl";

// The public services the live checks talk to when nothing moves them.
inline constexpr std::string_view kDefaultDiscordApiBaseUrl = "https://discord.com/api/v10";
inline constexpr std::string_view kDefaultTelegramApiBaseUrl = "https://api.telegram.org";
inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kGoogleDefaultBaseUrl = "https://generativelanguage.googleapis.com/v1beta";

struct ProvisionerConfig {
  std::filesystem::path install_hook_path{kDefaultInstallHookPath};
  std::filesystem::path cli_bin_path{kDefaultCliBinPath};
  // Always ends in ".service".
  std::string gateway_service_name{kDefaultGatewayServiceName};
  std::filesystem::path gateway_service_unit_path =
      std::filesystem::path(kSystemdUnitDir) / kDefaultGatewayServiceName;
  std::string systemctl_bin{kDefaultSystemctlBin};
  std::string discord_api_base_url{kDefaultDiscordApiBaseUrl};
  // Used as given; a Telegram gateway's own `api_base_url` setting beats it.
  std::string telegram_api_base_url{kDefaultTelegramApiBaseUrl};
  // Shell command that replaces the installer hook.
  std::optional<std::string> install_command;
  // Shell command that verifies the install.
  std::optional<std::string> install_healthcheck_command;
  // Past these the command and its process group are killed and the step
  // fails: a hung installer or check would otherwise hold the run, and with
  // it every recovery action, for ever. The installer may build a whole
  // virtual environment; the check only starts the runtime.
  std::chrono::milliseconds install_time_limit{std::chrono::minutes(30)};
  std::chrono::milliseconds install_healthcheck_time_limit{std::chrono::seconds(120)};

  // Looks a variable up; nothing when it does not count as set.
  using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

  // Reads the process environment now; built afresh for every use. The
  // default paths lie under `root`; paths from variables are used as given.
  static ProvisionerConfig from_env(const common::ApplianceRoot& root = {});
  static ProvisionerConfig from_lookup(const Lookup& lookup, const common::ApplianceRoot& root = {});
};

// The variable's value with surrounding whitespace removed; nothing when it is
// unset, not valid UTF-8, or blank.
std::optional<std::string> non_empty_env_var(std::string_view name);

}  // namespace tovi::provisioner
