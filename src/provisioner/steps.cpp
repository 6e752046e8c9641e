/*
 * Maps each provisioning step to four fixed strings: the key stored in checkpoint files, a short
 * label, a progress name and a sentence of detail. One table holds them all, indexed by
 * step_index, and each of the four getters reads one column. from_checkpoint_key goes the other
 * way, comparing the text against each step's key.
 */
#include "provisioner/steps.hpp"

#include "common/utf8.hpp"

namespace tovi::provisioner {

namespace {

// Every field points at a string literal, so the views stay valid for the whole program.
struct StepNames {
  std::string_view key;
  std::string_view label;
  std::string_view progress;
  std::string_view detail;
};

// Row order must match step_index: row 0 is prepare-workspace and row 10 is
// activate-managed-gateway. Reordering rows would give steps each other's names, and changing a
// key would stop saved checkpoints from matching their step.
constexpr std::array<StepNames, 11> kNames{{
    {"prepare-workspace", "Prepare workspace", "phase-3-preparing-workspace",
     "Preparing the persisted Phase 3 workspace for idempotent Hermes setup steps."},
    {"write-install-plan", "Write install plan", "phase-3-writing-install-plan",
     "Writing a non-secret install plan that later Hermes core steps can safely resume."},
    {"write-secret-bundle", "Write secret bundle", "phase-3-writing-secret-bundle",
     "Writing the least-privilege secret bundle separately from the non-secret install plan."},
    {"write-config-preview", "Write config preview", "phase-3-writing-config-preview",
     "Materializing a Hermes configuration preview from the staged setup draft."},
    {"prepare-hermes-runtime", "Prepare Hermes runtime", "phase-3-preparing-hermes-runtime",
     "Creating root-owned Hermes runtime directories and generated config prerequisites under the "
     "setup state directory."},
    {"install-hermes-core", "Install Hermes core", "phase-3-installing-hermes-core",
     "Running the configured Hermes installer hook with the generated Phase 3 runtime context."},
    {"verify-hermes-install", "Verify Hermes install", "phase-3-verifying-hermes-install",
     "Verifying the Hermes install hook produced a healthy base runtime before provider validation "
     "begins."},
    {"validate-configured-provider", "Validate configured provider",
     "phase-3-validating-configured-provider",
     "Validating the staged LLM provider against its configured endpoint without exposing secrets."},
    {"validate-configured-gateways", "Validate configured gateways",
     "phase-3-validating-configured-gateways",
     "Validating enabled gateway credentials and routing targets without sending user-visible "
     "traffic."},
    {"materialize-managed-runtime-config", "Materialize managed runtime config",
     "phase-3-materializing-managed-runtime-config",
     "Applying the staged provider and gateway selections to Hermes's live runtime config."},
    {"activate-managed-gateway", "Activate managed gateway", "phase-3-activating-managed-gateway",
     "Installing and starting the tovi-managed Hermes gateway service, then waiting for it to "
     "report healthy."},
}};

// Indexes the table directly, so step_index must return a value from 0 to 10.
const StepNames& names(ProvisionerStepId step) { return kNames[step_index(step)]; }

}  // namespace

std::string_view checkpoint_key(ProvisionerStepId step) { return names(step).key; }
std::string_view step_label(ProvisionerStepId step) { return names(step).label; }
std::string_view progress_step_name(ProvisionerStepId step) { return names(step).progress; }
std::string_view progress_detail(ProvisionerStepId step) { return names(step).detail; }

std::optional<ProvisionerStepId> from_checkpoint_key(std::string_view text) {
  // Surrounding whitespace is ignored, but the match is otherwise exact; " write-install-plan "
  // finds WriteInstallPlan, and an unknown key gives nullopt.
  const std::string_view key = common::trim(text);
  for (const auto step : kAllSteps) {
    if (checkpoint_key(step) == key) return step;
  }
  return std::nullopt;
}

}  // namespace tovi::provisioner
