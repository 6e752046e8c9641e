/*
 * Builds the engine settings from a lookup function, which is the process environment when called
 * through from_env. Each variable that counts as set replaces its default, and each unset one
 * leaves the default in place. Default paths are placed under the appliance root. The gateway unit
 * name is settled first because the default unit file path is built from it.
 */
#include "provisioner/config.hpp"

#include <cstdlib>

#include "common/utf8.hpp"

namespace tovi::provisioner {

std::optional<std::string> non_empty_env_var(std::string_view name) {
  // The name is copied into a std::string because a string_view need not end in a null byte, and
  // getenv needs one.
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return std::nullopt;
  const std::string_view value(raw);
  // A value that is not valid UTF-8 counts as unset, so the default applies instead.
  if (!common::is_valid_utf8(value)) return std::nullopt;
  const std::string_view trimmed = common::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

ProvisionerConfig ProvisionerConfig::from_env(const common::ApplianceRoot& root) {
  return from_lookup(non_empty_env_var, root);
}

ProvisionerConfig ProvisionerConfig::from_lookup(const Lookup& lookup, const common::ApplianceRoot& root) {
  ProvisionerConfig config;
  std::string unit = lookup("TOVI_HERMES_GATEWAY_SERVICE_NAME").value_or(std::string(kDefaultGatewayServiceName));
  // The name is trimmed again because a custom lookup may return text with spaces around it.
  unit = std::string(common::trim(unit));
  // For example, "hermes-gw" becomes "hermes-gw.service", while "x.service" is kept as it is, so
  // the suffix is never doubled.
  if (!unit.ends_with(".service")) unit += ".service";
  config.gateway_service_name = unit;

  config.install_command = lookup("TOVI_HERMES_INSTALL_COMMAND");
  config.install_healthcheck_command = lookup("TOVI_HERMES_INSTALL_HEALTHCHECK_COMMAND");
  config.install_hook_path = root.path(kDefaultInstallHookPath);
  if (auto v = lookup("TOVI_HERMES_INSTALL_HOOK_PATH")) config.install_hook_path = *v;
  config.cli_bin_path = root.path(kDefaultCliBinPath);
  if (auto v = lookup("TOVI_HERMES_CLI_BIN_PATH")) config.cli_bin_path = *v;
  if (auto v = lookup("TOVI_HERMES_GATEWAY_SERVICE_UNIT_PATH")) {
    config.gateway_service_unit_path = *v;
  } else {
    // Only this derived path follows the normalised name. A path from the variable is used as
    // given, even if it names a different unit.
    config.gateway_service_unit_path = root.path(kSystemdUnitDir) / unit;
  }
  if (auto v = lookup("TOVI_HERMES_SYSTEMCTL_BIN")) config.systemctl_bin = *v;
  if (auto v = lookup("TOVI_HERMES_DISCORD_API_BASE_URL")) config.discord_api_base_url = *v;
  if (auto v = lookup("TOVI_HERMES_TELEGRAM_API_BASE_URL")) config.telegram_api_base_url = *v;
  return config;
}

}  // namespace tovi::provisioner
