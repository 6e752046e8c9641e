#pragma once

// Runs one provisioning step for the background run: skip it when this
// input's checkpoint is already recorded, otherwise do its work and record
// the checkpoint. A recorded gateway activation counts only while the unit is
// active; otherwise the activation runs again. Steps that touch the live
// runtime (prepare-hermes-runtime onwards) and will change something are
// wrapped in a recovery envelope: the runtime tree, the CLI wrapper, the
// gateway unit and the service's enabled/active state are captured first
// (on disk, so that a start-up after a kill can put them back) and put back
// when the step fails, each action reported as a recovery note.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "provisioner/errors.hpp"
#include "provisioner/inputs.hpp"
#include "provisioner/pause.hpp"
#include "provisioner/steps.hpp"
#include "provisioner/validation/gateway_validation.hpp"
#include "provisioner/validation/http_client.hpp"

namespace tovi::provisioner {

struct Provisioner;

// A step that did not fail.
struct StepOutcome {
  ProvisionerStepId step = ProvisionerStepId::PrepareWorkspace;
  // Already recorded for this input; nothing was done.
  bool skipped = false;
  // The step stopped on something the user must fix; nothing was recorded.
  std::optional<std::string> blocked_detail;

  bool operator==(const StepOutcome&) const = default;
};

// A step that failed, or whose preparation failed.
struct StepFailure {
  ProvisionerStepId step = ProvisionerStepId::PrepareWorkspace;
  // The error's display text, extended when restoring also failed.
  std::string message;
  // What the restore did, in order.
  std::vector<std::string> recovery_notes;

  bool operator==(const StepFailure&) const = default;
};

// What only tests change: the waits between service checks and the limits of
// the live checks.
struct StepRunOptions {
  Pause pause = sleep_pause;
  HttpClientOptions http{};
  GatewayValidationLimits gateway_limits{};
};

// Step 0's operation: the phase-3 directory (with missing parents), mode 0750.
std::expected<void, ProvisionerError> prepare_workspace(const std::filesystem::path& phase3_dir);

// The step without the recovery envelope.
std::expected<StepOutcome, ProvisionerError> run_step_internal(const Provisioner& provisioner,
                                                               const ProvisioningInput& input,
                                                               ProvisionerStepId step,
                                                               const StepRunOptions& options = {});

// The step inside the recovery envelope; what the background run calls once
// per planned step. A skipped step takes no snapshot and writes nothing. After
// a step that is done, copies kept from an earlier failed restore of the same
// step are removed.
std::expected<StepOutcome, StepFailure> run_step_with_recovery(const Provisioner& provisioner,
                                                               const ProvisioningInput& input,
                                                               ProvisionerStepId step,
                                                               const StepRunOptions& options = {});

}  // namespace tovi::provisioner
