/*
 * Derives every fixed file and directory location of the engine from a phase-3 directory, without
 * touching the disk. for_phase3_dir fixes the setup root and the runtime root beneath it, then
 * fills each path field. The remaining methods build further paths from those fields on demand, so
 * they rely on for_phase3_dir having set phase3_dir, runtime_root_dir and runtime_data_dir.
 */
#include "provisioner/paths.hpp"

namespace tovi::provisioner {

namespace fs = std::filesystem;

ProvisionerPaths ProvisionerPaths::for_phase3_dir(const fs::path& phase3_dir, const common::ApplianceRoot& root) {
  // "a/phase3/" names the same directory as "a/phase3".
  fs::path p = phase3_dir;
  // A trailing separator leaves an empty filename: "a/phase3/" is cut to "a/phase3" here, since
  // its parent_path would otherwise be "a/phase3" itself.
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  // A path with no relative part, such as "/", is its own setup root.
  const fs::path state_root = p.has_relative_path() ? p.parent_path() : p;
  const fs::path runtime = state_root / "runtime" / "hermes";
  const fs::path config = runtime / "config";

  ProvisionerPaths paths;
  paths.state_root = state_root;
  // The phase-3 files below are joined to phase3_dir as given; only the roots use the trimmed
  // form.
  paths.phase3_dir = phase3_dir;
  paths.install_plan_path = phase3_dir / "install-plan.json";
  paths.secret_bundle_path = phase3_dir / "install-secrets.json";
  paths.secret_key_path = phase3_dir / "install-secrets.key";
  paths.checkpoint_path = phase3_dir / "checkpoints.json";
  paths.config_preview_path = phase3_dir / "hermes-config-preview.json";
  paths.repair_state_path = phase3_dir / "runtime-repair-state.json";
  paths.runtime_root_dir = runtime;
  paths.runtime_config_dir = config;
  paths.runtime_data_dir = runtime / "data";
  paths.runtime_logs_dir = runtime / "logs";
  paths.runtime_secrets_dir = runtime / "secrets";
  paths.generated_config_path = config / "generated-config.json";
  paths.install_context_path = config / "install-context.json";
  paths.install_receipt_path = config / "install-receipt.json";
  paths.install_verification_path = config / "install-verification.json";
  paths.provider_validation_path = config / "provider-validation.json";
  paths.gateway_validation_path = config / "gateway-validation.json";
  // Each identity field still holds its default here, so the default system path is what gets
  // placed under the appliance root.
  paths.machine_id_path = root.path(paths.machine_id_path);
  paths.dbus_machine_id_path = root.path(paths.dbus_machine_id_path);
  return paths;
}

fs::path ProvisionerPaths::runtime_env_path() const { return runtime_data_dir / ".env"; }

fs::path ProvisionerPaths::runtime_local_bin_dir() const { return runtime_root_dir / ".local" / "bin"; }

fs::path ProvisionerPaths::runtime_webhook_subscriptions_path() const {
  return runtime_data_dir / "webhook_subscriptions.json";
}

fs::path ProvisionerPaths::recovery_backups_dir() const { return phase3_dir / "recovery-backups"; }

}  // namespace tovi::provisioner
