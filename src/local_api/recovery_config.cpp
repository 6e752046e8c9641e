#include "local_api/recovery_config.hpp"

namespace tovi::api {

RecoveryConfig::RecoveryConfig()
    : bootstrap_complete_path("/var/lib/tovi-hermes/bootstrap-complete"),
      health_history_path("/var/lib/tovi-hermes/runtime/health-history.json"),
      update_status_path("/var/lib/tovi-hermes/runtime/update-status.json"),
      gateway_unit_path("/etc/systemd/system/tovi-hermes-gateway.service"),
      hermes_cli_path("/usr/local/bin/hermes"),
      network_profile_path("/etc/NetworkManager/system-connections/tovi-hermes.nmconnection"),
      wpa_supplicant_conf_path("/etc/wpa_supplicant/wpa_supplicant.conf"),
      ble_service_unit("tovi-hermes-ble.service"),
      systemctl_program("systemctl"),
      systemd_run_program("systemd-run"),
      journalctl_program("journalctl"),
      nmcli_program("nmcli"),
      wpa_cli_program("wpa_cli"),
      hostname_path("/etc/hostname"),
      daemon_env_path("/etc/default/tovi-hermes-daemon"),
      daemon_service_unit("tovi-hermes-daemon.service"),
      machine_id_path("/etc/machine-id"),
      dbus_machine_id_path("/var/lib/dbus/machine-id") {}

RecoveryConfig RecoveryConfig::under_root(const std::filesystem::path& root) {
  RecoveryConfig c;
  for (auto* p : {&c.bootstrap_complete_path, &c.health_history_path, &c.update_status_path,
                  &c.gateway_unit_path, &c.hermes_cli_path, &c.network_profile_path,
                  &c.wpa_supplicant_conf_path, &c.hostname_path, &c.daemon_env_path,
                  &c.machine_id_path, &c.dbus_machine_id_path}) {
    *p = root / p->relative_path();
  }
  return c;
}

}  // namespace tovi::api
