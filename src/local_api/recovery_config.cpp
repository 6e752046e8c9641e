/*
 * Builds the default recovery layout: every path is placed under the appliance root through
 * root.path, while unit and program names are fixed strings.
 */
#include "local_api/recovery_config.hpp"

namespace tovi::api {

// `root` is declared first in the struct, so it is initialized before the members below that call
// root.path.
RecoveryConfig::RecoveryConfig(common::ApplianceRoot r)
    : root(std::move(r)),
      bootstrap_complete_path(root.path("/var/lib/tovi-hermes/bootstrap-complete")),
      health_history_path(root.path("/var/lib/tovi-hermes/runtime/health-history.json")),
      update_status_path(root.path("/var/lib/tovi-hermes/runtime/update-status.json")),
      gateway_unit_path(root.path("/etc/systemd/system/tovi-hermes-gateway.service")),
      hermes_cli_path(root.path("/usr/local/bin/hermes")),
      network_profile_path(root.path("/etc/NetworkManager/system-connections/tovi-hermes.nmconnection")),
      wpa_supplicant_conf_path(root.path("/etc/wpa_supplicant/wpa_supplicant.conf")),
      ble_service_unit("tovi-hermes-ble.service"),
      systemctl_program("systemctl"),
      systemd_run_program("systemd-run"),
      journalctl_program("journalctl"),
      nmcli_program("nmcli"),
      wpa_cli_program("wpa_cli"),
      hostname_path(root.path("/etc/hostname")),
      daemon_env_path(root.path("/etc/default/tovi-hermes-daemon")),
      daemon_service_unit("tovi-hermes-daemon.service"),
      machine_id_path(root.path("/etc/machine-id")),
      dbus_machine_id_path(root.path("/var/lib/dbus/machine-id")) {}

// Same layout as the constructor, with the given directory as the appliance root.
RecoveryConfig RecoveryConfig::under_root(const std::filesystem::path& root) {
  return RecoveryConfig(common::ApplianceRoot(root));
}

}  // namespace tovi::api
