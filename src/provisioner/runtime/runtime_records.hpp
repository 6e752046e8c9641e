#pragma once

// The records the runtime steps leave in <runtime root>/config: the install
// context that tells the installer where everything is, and the receipts of
// the install and of its verification.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "provisioner/errors.hpp"
#include "provisioner/paths.hpp"

namespace tovi::provisioner {

struct CommandSpec;
struct CommandResult;

struct HermesRuntimeInstallContext {
  std::uint16_t version = 1;
  std::uint64_t draft_fingerprint = 0;
  std::uint64_t generated_at_unix = 0;
  // Paths in display form.
  std::string runtime_root_dir;
  std::string generated_config_path;
  std::string phase3_plan_path;
  std::string phase3_secret_bundle_path;
  std::string phase3_secret_key_path;
  std::string phase3_config_preview_path;
  std::string install_receipt_path;
  std::string install_verification_path;
  std::string provider_validation_path;
  std::string gateway_validation_path;

  // Takes the current time.
  static HermesRuntimeInstallContext for_paths(const ProvisionerPaths& paths, std::uint64_t fingerprint);

  bool operator==(const HermesRuntimeInstallContext&) const = default;
};

struct HermesInstallReceipt {
  std::uint16_t version = 1;
  std::uint64_t draft_fingerprint = 0;
  std::uint64_t executed_at_unix = 0;
  // "install" or "verify".
  std::string phase;
  // The command's label, e.g. "configured installer command".
  std::string command_source;
  std::string command;
  bool success = false;
  std::string status;
  std::string stdout_excerpt;
  std::string stderr_excerpt;

  // Takes the current time.
  static HermesInstallReceipt from_command(std::uint64_t fingerprint, const CommandSpec& cmd,
                                           const CommandResult& result, std::string_view phase);

  bool operator==(const HermesInstallReceipt&) const = default;
};

// Both through the engine's JSON writer (mode 0640, replaced by rename).
std::expected<void, ProvisionerError> write_install_context(const std::filesystem::path& path,
                                                            const HermesRuntimeInstallContext& context);
std::expected<void, ProvisionerError> write_install_receipt(const std::filesystem::path& path,
                                                            const HermesInstallReceipt& receipt);

}  // namespace tovi::provisioner
