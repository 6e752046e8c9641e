#pragma once

// The managed Hermes gateway as a systemd service: its unit file, its
// activation, and the state queries step recovery relies on.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "provisioner/errors.hpp"
#include "provisioner/pause.hpp"
#include "provisioner/operation_outcome.hpp"

namespace tovi::provisioner {

struct Provisioner;

inline constexpr std::filesystem::perms kServiceUnitMode = std::filesystem::perms(0644);
inline constexpr int kActiveChecks = 10;
inline constexpr std::chrono::milliseconds kActiveCheckPause{500};

// The unit text; the three paths are inserted as they are (display form).
std::string render_managed_gateway_unit(const std::filesystem::path& cli_bin_path,
                                        const std::filesystem::path& install_dir,
                                        const std::filesystem::path& runtime_root);
std::string render_managed_gateway_unit(const Provisioner& provisioner);

// Exit 0 and standard output "active" / "enabled" after trimming; any other
// answer is false. Io only when systemctl cannot be started.
std::expected<bool, ProvisionerError> managed_gateway_service_is_active(const Provisioner& provisioner);
std::expected<bool, ProvisionerError> managed_gateway_service_is_enabled(const Provisioner& provisioner);

// Up to ten is-active checks 500 ms apart; then fails with the unit's status output.
std::expected<void, ProvisionerError> wait_for_managed_gateway_active(const Provisioner& provisioner,
                                                                      const Pause& pause = sleep_pause);

// Writes the unit (every time), reloads systemd, clears a failed state, enables
// and restarts the unit, waits for it to be active, then holds the CLI access
// rule steady while the gateway starts working in the runtime tree.
OperationResult activate_managed_gateway(const Provisioner& provisioner, const Pause& pause = sleep_pause);

}  // namespace tovi::provisioner
