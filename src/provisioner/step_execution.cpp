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
  const auto fingerprint = input_fingerprint(input);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  auto checkpoints = load_or_reset_checkpoints(provisioner.paths.checkpoint_path, *fingerprint);
  if (!checkpoints) return std::unexpected(std::move(checkpoints.error()));

  if (auto repaired = repair_runtime_once(provisioner.paths, options.pause); !repaired) {
    return std::unexpected(std::move(repaired.error()));
  }
  if (checkpoints->is_complete(step)) return StepOutcome{.step = step, .skipped = true, .blocked_detail = {}};

  auto outcome = run_operation(provisioner, input, step, *fingerprint, options);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (!outcome->is_completed()) {
    return StepOutcome{.step = step, .skipped = false, .blocked_detail = std::move(outcome->message)};
  }

  // The loaded set is the fresh one when the input changed, so this also
  // replaces a stale file.
  checkpoints->mark_complete(step, common::now_unix_seconds());
  if (auto saved = save_checkpoints(provisioner.paths.checkpoint_path, *checkpoints); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return StepOutcome{.step = step, .skipped = false, .blocked_detail = {}};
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

  // Taken for a step that turns out to be skipped too: whether it is skipped
  // is only known inside the run.
  auto snapshot = capture_recovery_snapshot(provisioner);
  if (!snapshot) {
    return std::unexpected(StepFailure{.step = step, .message = snapshot.error().display(), .recovery_notes = {}});
  }

  auto outcome = run_step_internal(provisioner, input, step, options);
  if (outcome) {
    discard_recovery_backup(*snapshot);
    return std::move(*outcome);
  }

  StepFailure failure{.step = step, .message = outcome.error().display(), .recovery_notes = {}};
  if (auto restored = restore_recovery_snapshot(provisioner, *snapshot, options.pause, failure.recovery_notes);
      !restored) {
    const std::string cleanup = restored.error().display();
    failure.recovery_notes.push_back(
        fmt::format("Cleanup failed while restoring the managed Hermes runtime: {}", cleanup));
    failure.message = fmt::format("{} (cleanup after the failed step also failed: {})", failure.message, cleanup);
  }
  return std::unexpected(std::move(failure));
}

}  // namespace tovi::provisioner
