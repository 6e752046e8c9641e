#pragma once

// The provisioning engine: plain synchronous code, no HTTP. A Provisioner is
// plain data (layout plus settings), built afresh for every request or run so
// it always sees the current environment.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "provisioner/checkpoints.hpp"
#include "provisioner/config.hpp"
#include "provisioner/errors.hpp"
#include "provisioner/inputs.hpp"
#include "provisioner/paths.hpp"
#include "provisioner/secret_bundle.hpp"
#include "provisioner/steps.hpp"

namespace tovi::provisioner {

struct Provisioner {
  ProvisionerPaths paths;
  ProvisionerConfig config;

  // Layout under <setup root>/phase3, settings from the environment; the
  // fixed system paths of both lie under `root`.
  static Provisioner from_setup_root(const std::filesystem::path& setup_root,
                                     const common::ApplianceRoot& root = {});
  // The given layout, settings from the environment with defaults under `root`.
  static Provisioner with_paths(ProvisionerPaths paths, const common::ApplianceRoot& root = {});

  std::expected<std::vector<ProvisionerCheckpointStatus>, ProvisionerError> checkpoint_statuses(
      const ProvisioningInput& input) const;
  std::expected<std::vector<ProvisionerCheckpointStatus>, ProvisionerError>
  checkpoint_statuses_for_draft_fingerprint(std::uint64_t fingerprint) const;
  std::expected<std::vector<ProvisionerStepId>, RetryPlanError> execution_plan(
      const ProvisioningInput& input, const std::optional<std::string>& retry_from_step) const;

  std::expected<void, ProvisionerError> write_secret_bundle(const InstallSecretsBundle& bundle) const;
};

}  // namespace tovi::provisioner
