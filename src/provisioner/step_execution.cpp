#include "provisioner/step_execution.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "provisioner/checkpoints.hpp"
#include "provisioner/config_preview.hpp"
#include "provisioner/file_writers.hpp"
#include "provisioner/fingerprint.hpp"
#include "provisioner/install_plan.hpp"
#include "provisioner/operation_outcome.hpp"
#include "provisioner/provisioner.hpp"
#include "provisioner/recovery_snapshot.hpp"
#include "provisioner/runtime/gateway_service.hpp"
#include "provisioner/runtime/managed_config.hpp"
#include "provisioner/runtime/runtime.hpp"
#include "provisioner/runtime/runtime_steps.hpp"
#include "provisioner/runtime_repair.hpp"
#include "provisioner/secret_bundle.hpp"
#include "provisioner/validation/provider_validation.hpp"

namespace tovi::provisioner {

namespace fs = std::filesystem;

namespace {

// From prepare-hermes-runtime on, a step works on the live runtime and the
// gateway service, so a failure must put them back.
bool touches_live_runtime(ProvisionerStepId step) {
  return step_index(step) >= step_index(ProvisionerStepId::PrepareHermesRuntime);
}

OperationResult completed_unless_failed(std::expected<void, ProvisionerError> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return OperationOutcome::completed();
}

OperationResult run_operation(const Provisioner& provisioner, const ProvisioningInput& input, ProvisionerStepId step,
                              std::uint64_t fingerprint, const StepRunOptions& options) {
  const ProvisionerPaths& paths = provisioner.paths;
  switch (step) {
    case ProvisionerStepId::PrepareWorkspace:
      return completed_unless_failed(prepare_workspace(paths.phase3_dir));
    case ProvisionerStepId::WriteInstallPlan:
      return completed_unless_failed(
          write_install_plan(paths.install_plan_path, build_install_plan(input, fingerprint)));
    case ProvisionerStepId::WriteSecretBundle:
      return completed_unless_failed(provisioner.write_secret_bundle(build_secret_bundle(input, fingerprint)));
    case ProvisionerStepId::WriteConfigPreview:
      return completed_unless_failed(
          write_config_preview(paths.config_preview_path, build_config_preview(input, fingerprint)));
    case ProvisionerStepId::PrepareHermesRuntime:
      return prepare_hermes_runtime(provisioner, input, fingerprint);
    case ProvisionerStepId::InstallHermesCore:
      return install_hermes_core(provisioner, fingerprint);
    case ProvisionerStepId::VerifyHermesInstall:
      return verify_hermes_install(provisioner, fingerprint);
    case ProvisionerStepId::ValidateConfiguredProvider:
      return validate_configured_provider(paths.provider_validation_path, input, fingerprint, options.http);
    case ProvisionerStepId::ValidateConfiguredGateways:
      return validate_configured_gateways(provisioner, input.gateways, fingerprint, options.gateway_limits);
    case ProvisionerStepId::MaterializeManagedRuntimeConfig:
      return materialize_managed_runtime_config(provisioner, input);
    case ProvisionerStepId::ActivateManagedGateway:
      return activate_managed_gateway(provisioner, options.pause);
  }
  return std::unexpected(ProvisionerError::message("Unknown provisioning step."));
}

// What is known about a step before anything is changed.
struct PreparedStep {
  std::uint64_t fingerprint = 0;
  CheckpointFile checkpoints;
  // The one-time runtime repair is still to be done.
  bool repair_due = false;
  // The step's own work is to be done; otherwise it is skipped.
  bool runs = false;
};

// The checks repair_runtime_once makes (it makes them again), asked up front
// so that a skipped step knows whether it changes anything at all.
std::expected<bool, ProvisionerError> runtime_repair_due(const ProvisionerPaths& paths) {
  auto state = load_runtime_repair_state(paths.repair_state_path);
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state && (*state)->version != 0) return false;
  if (!resolve_runtime_hermes_binary(paths)) return false;
  std::error_code ec;
  return fs::is_regular_file(paths.runtime_env_path(), ec);
}

std::expected<PreparedStep, ProvisionerError> prepare_step(const Provisioner& provisioner,
                                                           const ProvisioningInput& input, ProvisionerStepId step) {
  const auto fingerprint = input_fingerprint(input);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  auto checkpoints = load_or_reset_checkpoints(provisioner.paths.checkpoint_path, *fingerprint);
  if (!checkpoints) return std::unexpected(std::move(checkpoints.error()));
  auto repair_due = runtime_repair_due(provisioner.paths);
  if (!repair_due) return std::unexpected(std::move(repair_due.error()));

  bool runs = !checkpoints->is_complete(step);
  // A gateway recorded as activated may have stopped since; only activating
  // it again brings it back, and a retry from this step is refused as done.
  if (!runs && step == ProvisionerStepId::ActivateManagedGateway) {
    auto active = managed_gateway_service_is_active(provisioner);
    if (!active) return std::unexpected(std::move(active.error()));
    runs = !*active;
  }
  return PreparedStep{
      .fingerprint = *fingerprint, .checkpoints = std::move(*checkpoints), .repair_due = *repair_due, .runs = runs};
}

// The repair when due, then the step's work when it runs; records nothing.
std::expected<StepOutcome, ProvisionerError> perform_step(const Provisioner& provisioner,
                                                          const ProvisioningInput& input, ProvisionerStepId step,
                                                          const PreparedStep& prepared, const StepRunOptions& options) {
  if (prepared.repair_due) {
    if (auto repaired = repair_runtime_once(provisioner.paths, options.pause); !repaired) {
      return std::unexpected(std::move(repaired.error()));
    }
  }
  if (!prepared.runs) return StepOutcome{.step = step, .skipped = true, .blocked_detail = {}};

  auto outcome = run_operation(provisioner, input, step, prepared.fingerprint, options);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (!outcome->is_completed()) {
    return StepOutcome{.step = step, .skipped = false, .blocked_detail = std::move(outcome->message)};
  }
  return StepOutcome{.step = step, .skipped = false, .blocked_detail = {}};
}

bool is_done(const StepOutcome& outcome) { return !outcome.skipped && !outcome.blocked_detail; }

std::expected<void, ProvisionerError> record_step(const Provisioner& provisioner, const PreparedStep& prepared,
                                                  ProvisionerStepId step) {
  // The loaded set is the fresh one when the input changed, so this also
  // replaces a stale file.
  CheckpointFile checkpoints = prepared.checkpoints;
  checkpoints.mark_complete(step, common::now_unix_seconds());
  return save_checkpoints(provisioner.paths.checkpoint_path, checkpoints);
}

// Removes the snapshot when an exception leaves the step: nothing would put it
// back, and a start-up after a later interrupted run could restore it over
// the work done since.
class SnapshotGuard {
 public:
  explicit SnapshotGuard(const ManagedRuntimeRecoverySnapshot& snapshot) : snapshot_(snapshot) {}
  SnapshotGuard(const SnapshotGuard&) = delete;
  SnapshotGuard& operator=(const SnapshotGuard&) = delete;
  ~SnapshotGuard() {
    if (armed_) discard_recovery_backup(snapshot_);
  }

  const ManagedRuntimeRecoverySnapshot& snapshot() const { return snapshot_; }
  void discard() {
    discard_recovery_backup(snapshot_);
    armed_ = false;
  }
  // The snapshot is left as it is on disk.
  void release() { armed_ = false; }

 private:
  const ManagedRuntimeRecoverySnapshot& snapshot_;
  bool armed_ = true;
};

StepFailure restore_after_failure(const Provisioner& provisioner, SnapshotGuard& guard, ProvisionerStepId step,
                                  const ProvisionerError& error, const StepRunOptions& options) {
  StepFailure failure{.step = step, .message = error.display(), .recovery_notes = {}};
  auto restored = restore_recovery_snapshot(provisioner, guard.snapshot(), options.pause, failure.recovery_notes);
  guard.release();
  if (!restored) {
    // The copy stays for a person; marked so that no start-up puts it back over later work.
    (void)mark_restore_failed(guard.snapshot());
    const std::string cleanup = restored.error().display();
    failure.recovery_notes.push_back(
        fmt::format("Cleanup failed while restoring the managed Hermes runtime: {}", cleanup));
    failure.message = fmt::format("{} (cleanup after the failed step also failed: {})", failure.message, cleanup);
  }
  return failure;
}

}  // namespace

std::expected<void, ProvisionerError> prepare_workspace(const fs::path& phase3_dir) {
  std::error_code ec;
  fs::create_directories(phase3_dir, ec);
  if (ec) return std::unexpected(ProvisionerError::io(ec));
  return apply_private_permissions(phase3_dir);
}

std::expected<StepOutcome, ProvisionerError> run_step_internal(const Provisioner& provisioner,
                                                               const ProvisioningInput& input, ProvisionerStepId step,
                                                               const StepRunOptions& options) {
  auto prepared = prepare_step(provisioner, input, step);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto outcome = perform_step(provisioner, input, step, *prepared, options);
  if (!outcome || !is_done(*outcome)) return outcome;
  if (auto recorded = record_step(provisioner, *prepared, step); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  return outcome;
}

std::expected<StepOutcome, StepFailure> run_step_with_recovery(const Provisioner& provisioner,
                                                               const ProvisioningInput& input, ProvisionerStepId step,
                                                               const StepRunOptions& options) {
  if (!touches_live_runtime(step)) {
    auto outcome = run_step_internal(provisioner, input, step, options);
    if (!outcome) {
      return std::unexpected(StepFailure{.step = step, .message = outcome.error().display(), .recovery_notes = {}});
    }
    return std::move(*outcome);
  }

  // Decided before the snapshot: copying the runtime for a step that is then
  // skipped would write the whole tree to the card for nothing.
  auto prepared = prepare_step(provisioner, input, step);
  if (!prepared) {
    return std::unexpected(StepFailure{.step = step, .message = prepared.error().display(), .recovery_notes = {}});
  }
  if (!prepared->runs && !prepared->repair_due) return StepOutcome{.step = step, .skipped = true, .blocked_detail = {}};

  auto snapshot = capture_recovery_snapshot(provisioner, step);
  if (!snapshot) {
    return std::unexpected(StepFailure{.step = step, .message = snapshot.error().display(), .recovery_notes = {}});
  }
  SnapshotGuard guard(*snapshot);

  auto outcome = perform_step(provisioner, input, step, *prepared, options);
  if (!outcome) return std::unexpected(restore_after_failure(provisioner, guard, step, outcome.error(), options));
  if (!is_done(*outcome)) {
    guard.discard();
    return std::move(*outcome);
  }

  // From here on a start-up after a crash must not put the snapshot back: it
  // would undo work that the checkpoint below says is done.
  if (auto retired = retire_recovery_snapshot(*snapshot); !retired) {
    return std::unexpected(restore_after_failure(provisioner, guard, step, retired.error(), options));
  }
  if (auto recorded = record_step(provisioner, *prepared, step); !recorded) {
    return std::unexpected(restore_after_failure(provisioner, guard, step, recorded.error(), options));
  }
  guard.discard();
  // A copy kept after an earlier failed restore of this step has nothing left to give back.
  discard_recovery_backups_of_step(provisioner.paths, step);
  return std::move(*outcome);
}

}  // namespace tovi::provisioner
