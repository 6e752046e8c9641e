/*
 * Builds Provisioner values and forwards their queries to the free checkpoint and secret-bundle
 * functions, supplying paths from the layout. Settings are read from the environment each time a
 * Provisioner is built, never cached between builds.
 */
#include "provisioner/provisioner.hpp"

#include "provisioner/fingerprint.hpp"

namespace tovi::provisioner {

Provisioner Provisioner::from_setup_root(const std::filesystem::path& setup_root, const common::ApplianceRoot& root) {
  // The phase-3 directory is always <setup root>/phase3, which puts the runtime root at <setup
  // root>/runtime/hermes.
  return with_paths(ProvisionerPaths::for_phase3_dir(setup_root / "phase3", root), root);
}

Provisioner Provisioner::with_paths(ProvisionerPaths paths, const common::ApplianceRoot& root) {
  return Provisioner{.paths = std::move(paths), .config = ProvisionerConfig::from_env(root)};
}

std::expected<std::vector<ProvisionerCheckpointStatus>, ProvisionerError> Provisioner::checkpoint_statuses(
    const ProvisioningInput& input) const {
  auto fingerprint = input_fingerprint(input);
  // A fingerprint failure is passed on unchanged, before the checkpoint file is read.
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  return checkpoint_statuses_for_draft_fingerprint(*fingerprint);
}

std::expected<std::vector<ProvisionerCheckpointStatus>, ProvisionerError>
Provisioner::checkpoint_statuses_for_draft_fingerprint(std::uint64_t fingerprint) const {
  // Qualified with the namespace so the free function is called rather than this member of the
  // same name.
  return provisioner::checkpoint_statuses_for_draft_fingerprint(paths.checkpoint_path, fingerprint);
}

std::expected<std::vector<ProvisionerStepId>, RetryPlanError> Provisioner::execution_plan(
    const ProvisioningInput& input, const std::optional<std::string>& retry_from_step) const {
  return provisioner::execution_plan(paths.checkpoint_path, input, retry_from_step);
}

std::expected<void, ProvisionerError> Provisioner::write_secret_bundle(const InstallSecretsBundle& bundle) const {
  return provisioner::write_secret_bundle(paths, bundle);
}

}  // namespace tovi::provisioner
