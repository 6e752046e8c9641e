#pragma once

// The three steps that give Hermes its runtime: lay out the private tree, run
// the installer supplied with the device image, and prove the install starts
// (then hand shells the `hermes` wrapper).

#include <cstdint>
#include <string_view>

#include "provisioner/operation_outcome.hpp"

namespace tovi::provisioner {

struct Provisioner;
struct ProvisioningInput;

inline constexpr std::string_view kInstallCommandSource = "configured installer command";
inline constexpr std::string_view kInstallHookSource = "installer hook path";
inline constexpr std::string_view kHealthcheckCommandSource = "configured install healthcheck command";
inline constexpr std::string_view kDetectedBinarySource = "detected Hermes binary";

// Creates the runtime root, config, data, logs and secrets (each 0750), then
// writes the generated configuration and the install context. Never blocked.
OperationResult prepare_hermes_runtime(const Provisioner& provisioner, const ProvisioningInput& input,
                                  std::uint64_t fingerprint);

// Runs the configured install command, else the install hook; blocked when
// there is neither. The receipt is written whether the installer succeeds or not;
// an installer still running at config.install_time_limit is killed and fails the step.
OperationResult install_hermes_core(const Provisioner& provisioner, std::uint64_t fingerprint);

// Runs the health check (configured command, runtime binary, or a Hermes
// binary on PATH with --version; blocked when there is none), records it, then
// applies the CLI access rule, writes the CLI wrapper and creates .tovi_data.
// The check is bounded by config.install_healthcheck_time_limit.
OperationResult verify_hermes_install(const Provisioner& provisioner, std::uint64_t fingerprint);

}  // namespace tovi::provisioner
