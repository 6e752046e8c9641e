#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "common/appliance_root.hpp"

namespace tovi::api {

// Fixed paths, unit names and programs of recovery and troubleshooting. The
// paths lie under the appliance root; tests move them under a temporary root
// and point the programs at fakes. Programs are searched on PATH.
struct RecoveryConfig {
  // Where the paths below were placed; the engine's defaults go there too.
  common::ApplianceRoot root;
  std::filesystem::path bootstrap_complete_path;
  std::filesystem::path health_history_path;
  std::filesystem::path update_status_path;
  std::filesystem::path gateway_unit_path;
  std::filesystem::path hermes_cli_path;
  std::filesystem::path network_profile_path;
  std::filesystem::path wpa_supplicant_conf_path;
  std::string ble_service_unit;
  std::string systemctl_program;
  std::string systemd_run_program;
  std::string journalctl_program;
  std::string nmcli_program;
  std::string wpa_cli_program;
  // The device's host name, and the cloud daemon's environment file and unit.
  std::filesystem::path hostname_path;
  std::filesystem::path daemon_env_path;
  std::string daemon_service_unit;
  // The machine identity files provisioning binds its secret bundle to.
  std::filesystem::path machine_id_path;
  std::filesystem::path dbus_machine_id_path;
  // How long one recovery command may run, and how long a factory reset waits
  // for the BLE onboarding service to write a new state file. Tests shorten them.
  std::chrono::milliseconds recovery_command_limit{std::chrono::seconds(120)};
  std::chrono::milliseconds state_file_wait{std::chrono::seconds(10)};
  // How long each command of a troubleshooting restart may run.
  std::chrono::milliseconds restart_command_limit{std::chrono::seconds(30)};
  // How long one troubleshooting command (a unit state, a journal) may run
  // before its process group is killed. Tests shorten it.
  std::chrono::milliseconds diagnostic_command_limit{std::chrono::seconds(10)};

  RecoveryConfig() : RecoveryConfig(common::ApplianceRoot()) {}
  explicit RecoveryConfig(common::ApplianceRoot root);

  // The same layout with every path placed under `root`.
  static RecoveryConfig under_root(const std::filesystem::path& root);
};

}  // namespace tovi::api
