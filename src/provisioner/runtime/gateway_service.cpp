/*
 * Manages the gateway's systemd service by rendering its unit file, asking systemctl whether it is
 * active or enabled, and activating it. Activation follows a fixed order: write the unit,
 * daemon-reload so systemd reads the new text, clear any failed state, enable, restart, and wait
 * until it reports active. Only then is the CLI access rule stabilized, because the started
 * gateway is working in the tree.
 */
#include "provisioner/runtime/gateway_service.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "provisioner/runtime/cli_access.hpp"
#include "provisioner/command_runner.hpp"
#include "provisioner/file_writers.hpp"
#include "provisioner/provisioner.hpp"
#include "provisioner/runtime/runtime.hpp"
#include "provisioner/runtime/systemctl.hpp"

namespace tovi::provisioner {

namespace fs = std::filesystem;

namespace {

// Yes only when the exit code is 0 and the trimmed output is exactly `word`. Any other output is
// no, even with exit code 0.
std::expected<bool, ProvisionerError> query_state(const Provisioner& provisioner, std::string verb,
                                                  std::string_view word) {
  // Within the systemctl time limit: a query that runs out counts as "no".
  auto result = run_best_effort_systemctl_command(provisioner.config.systemctl_bin,
                                                  {std::move(verb), provisioner.config.gateway_service_name});
  if (!result) return std::unexpected(std::move(result.error()));
  // A non-zero exit is an answer ("inactive", "disabled", ...), not an error.
  return result->exit_code == 0 && common::trim(result->stdout_excerpt) == word;
}

}  // namespace

std::string render_managed_gateway_unit(const fs::path& cli_bin_path, const fs::path& install_dir,
                                        const fs::path& runtime_root) {
  // The service starts through the CLI wrapper, so it gets the same HOME and HERMES_HOME as shell
  // users. ProtectSystem=strict makes the filesystem read-only except ReadWritePaths, which is the
  // runtime root.
  return fmt::format(
      "[Unit]\n"
      "Description=tovi Hermes Managed Gateway\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "User=root\n"
      "Group=root\n"
      "ExecStart={} gateway run --replace\n"
      "WorkingDirectory={}\n"
      "Environment=\"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\"\n"
      "Environment=\"HERMES_MANAGED=1\"\n"
      "Restart=always\n"
      "RestartSec=5\n"
      "TimeoutStopSec=210\n"
      "KillMode=mixed\n"
      "KillSignal=SIGTERM\n"
      "NoNewPrivileges=true\n"
      "ProtectSystem=strict\n"
      "ProtectHome=true\n"
      "ProtectControlGroups=true\n"
      "ProtectKernelTunables=true\n"
      "ProtectKernelModules=true\n"
      "PrivateTmp=true\n"
      "RestrictSUIDSGID=true\n"
      "LockPersonality=true\n"
      "RestrictRealtime=true\n"
      "SystemCallArchitectures=native\n"
      "ReadWritePaths={}\n"
      "StandardOutput=journal\n"
      "StandardError=journal\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      path_display(cli_bin_path), path_display(install_dir), path_display(runtime_root));
}

// Takes the wrapper path from config and the install and root directories from the provisioner's
// paths.
std::string render_managed_gateway_unit(const Provisioner& provisioner) {
  return render_managed_gateway_unit(provisioner.config.cli_bin_path, runtime_install_dir(provisioner.paths),
                                     provisioner.paths.runtime_root_dir);
}

std::expected<bool, ProvisionerError> managed_gateway_service_is_active(const Provisioner& provisioner) {
  return query_state(provisioner, "is-active", "active");
}

std::expected<bool, ProvisionerError> managed_gateway_service_is_enabled(const Provisioner& provisioner) {
  return query_state(provisioner, "is-enabled", "enabled");
}

std::expected<void, ProvisionerError> wait_for_managed_gateway_active(const Provisioner& provisioner,
                                                                      const Pause& pause) {
  // Checks before each pause, and no pause follows the last failed check.
  for (int attempt = 0; attempt < kActiveChecks; ++attempt) {
    auto active = managed_gateway_service_is_active(provisioner);
    if (!active) return std::unexpected(std::move(active.error()));
    if (*active) return {};
    pause(kActiveCheckPause);
  }
  // After the checks run out, systemctl status output goes into the error. If status itself cannot
  // run, its error is returned instead.
  const std::string& unit = provisioner.config.gateway_service_name;
  auto status =
      run_best_effort_systemctl_command(provisioner.config.systemctl_bin, {"status", "--no-pager", "--full", unit});
  if (!status) return std::unexpected(std::move(status.error()));
  return std::unexpected(ProvisionerError::message(
      fmt::format("Managed Hermes gateway service '{}' did not report active after restart. stdout: {} stderr: {}",
                  unit, status->stdout_excerpt, status->stderr_excerpt)));
}

OperationResult activate_managed_gateway(const Provisioner& provisioner, const Pause& pause) {
  const ProvisionerConfig& config = provisioner.config;
  const std::string& unit = config.gateway_service_name;
  auto fail = [](ProvisionerError error) -> OperationResult { return std::unexpected(std::move(error)); };

  // Must come before daemon-reload, or systemd would enable and restart the old unit text.
  if (auto ok = write_text_file_atomically(config.gateway_service_unit_path, render_managed_gateway_unit(provisioner),
                                           kServiceUnitMode);
      !ok) {
    return fail(std::move(ok.error()));
  }
  // Unlike reset-failed, a failing daemon-reload stops activation.
  if (auto ok = run_systemctl_command(config.systemctl_bin, {"daemon-reload"},
                                      "systemctl daemon-reload for managed Hermes gateway");
      !ok) {
    return fail(std::move(ok.error()));
  }
  // Fails when the unit was not in a failed state; only a systemctl that cannot start matters.
  if (auto ok = run_best_effort_systemctl_command(config.systemctl_bin, {"reset-failed", unit}); !ok) {
    return fail(std::move(ok.error()));
  }
  // WantedBy=multi-user.target in the unit makes enable start the gateway at boot.
  if (auto ok =
          run_systemctl_command(config.systemctl_bin, {"enable", unit}, "systemctl enable for managed Hermes gateway");
      !ok) {
    return fail(std::move(ok.error()));
  }
  // Restart rather than start, so an already running gateway also picks up the new unit and
  // runtime.
  if (auto ok = run_systemctl_command(config.systemctl_bin, {"restart", unit},
                                      "systemctl restart for managed Hermes gateway");
      !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = wait_for_managed_gateway_active(provisioner, pause); !ok) return fail(std::move(ok.error()));
  // When no runtime binary resolves, the CLI access step is skipped and activation still
  // completes.
  if (auto binary = resolve_runtime_hermes_binary(provisioner.paths)) {
    if (auto ok = ensure_runtime_cli_access_stable(provisioner.paths, *binary, pause); !ok) {
      return fail(std::move(ok.error()));
    }
  }
  return OperationOutcome::completed();
}

}  // namespace tovi::provisioner
