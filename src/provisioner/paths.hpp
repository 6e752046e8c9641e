#pragma once

// Where the engine keeps its files. Every fixed location lives here so tests
// can move the whole layout, the machine identity files included, under a
// temporary root.

#include <filesystem>

#include "common/appliance_root.hpp"

namespace tovi::provisioner {

struct ProvisionerPaths {
  std::filesystem::path state_root;
  std::filesystem::path phase3_dir;
  std::filesystem::path install_plan_path;
  std::filesystem::path secret_bundle_path;
  std::filesystem::path secret_key_path;
  std::filesystem::path checkpoint_path;
  std::filesystem::path config_preview_path;
  std::filesystem::path repair_state_path;
  std::filesystem::path runtime_root_dir;
  std::filesystem::path runtime_config_dir;
  std::filesystem::path runtime_data_dir;
  std::filesystem::path runtime_logs_dir;
  std::filesystem::path runtime_secrets_dir;
  std::filesystem::path generated_config_path;
  std::filesystem::path install_context_path;
  std::filesystem::path install_receipt_path;
  std::filesystem::path install_verification_path;
  std::filesystem::path provider_validation_path;
  std::filesystem::path gateway_validation_path;

  // The machine identity that the secret bundle key is bound to, read in this order.
  std::filesystem::path machine_id_path = "/etc/machine-id";
  std::filesystem::path dbus_machine_id_path = "/var/lib/dbus/machine-id";

  // The layout for a phase-3 directory: the setup root is its parent (itself
  // when it has none) and the runtime root is <setup root>/runtime/hermes.
  // The machine identity files lie under `root`. Touches nothing on disk.
  static ProvisionerPaths for_phase3_dir(const std::filesystem::path& phase3_dir,
                                         const common::ApplianceRoot& root = {});

  std::filesystem::path runtime_env_path() const;                    // R/data/.env
  std::filesystem::path runtime_local_bin_dir() const;               // R/.local/bin
  std::filesystem::path runtime_webhook_subscriptions_path() const;  // R/data/webhook_subscriptions.json
  std::filesystem::path recovery_backups_dir() const;                // P/recovery-backups
};

}  // namespace tovi::provisioner
