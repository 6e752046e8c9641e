#pragma once

// The eleven provisioning steps in run order, with the names they carry in
// checkpoints, checkpoint lists and install progress.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tovi::provisioner {

enum class ProvisionerStepId {
  PrepareWorkspace,
  WriteInstallPlan,
  WriteSecretBundle,
  WriteConfigPreview,
  PrepareHermesRuntime,
  InstallHermesCore,
  VerifyHermesInstall,
  ValidateConfiguredProvider,
  ValidateConfiguredGateways,
  MaterializeManagedRuntimeConfig,
  ActivateManagedGateway,
};

inline constexpr std::array<ProvisionerStepId, 11> kAllSteps{
    ProvisionerStepId::PrepareWorkspace,
    ProvisionerStepId::WriteInstallPlan,
    ProvisionerStepId::WriteSecretBundle,
    ProvisionerStepId::WriteConfigPreview,
    ProvisionerStepId::PrepareHermesRuntime,
    ProvisionerStepId::InstallHermesCore,
    ProvisionerStepId::VerifyHermesInstall,
    ProvisionerStepId::ValidateConfiguredProvider,
    ProvisionerStepId::ValidateConfiguredGateways,
    ProvisionerStepId::MaterializeManagedRuntimeConfig,
    ProvisionerStepId::ActivateManagedGateway,
};

// Position in the run order, 0 to 10.
constexpr std::size_t step_index(ProvisionerStepId step) { return static_cast<std::size_t>(step); }

// "prepare-workspace", ...
std::string_view checkpoint_key(ProvisionerStepId step);
// "Prepare workspace", ...
std::string_view step_label(ProvisionerStepId step);
// "phase-3-preparing-workspace", ...
std::string_view progress_step_name(ProvisionerStepId step);
// The sentence shown while the step runs; also the step's description in the install plan.
std::string_view progress_detail(ProvisionerStepId step);

// Surrounding whitespace is ignored; the rest must match a key exactly.
std::optional<ProvisionerStepId> from_checkpoint_key(std::string_view text);

}  // namespace tovi::provisioner
