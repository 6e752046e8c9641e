/*
 * Builds the two JSON records of a runtime install and writes them through save_json. The install
 * context records where every runtime file lives, and the receipt captures one command's outcome.
 * Each factory stamps the current Unix time when the record is built, not when it is written. Each
 * writer emits one key per field, named after the field.
 */
#include "provisioner/runtime/runtime_records.hpp"

#include "common/clock.hpp"
#include "common/json.hpp"
#include "provisioner/command_runner.hpp"
#include "provisioner/file_writers.hpp"
#include "provisioner/runtime/runtime.hpp"

namespace tovi::provisioner {

using json::Json;

HermesRuntimeInstallContext HermesRuntimeInstallContext::for_paths(const ProvisionerPaths& paths,
                                                                   std::uint64_t fingerprint) {
  // version is not set here; it keeps whatever value a default-constructed record carries, and the
  // writer copies it as is.
  HermesRuntimeInstallContext context;
  context.draft_fingerprint = fingerprint;
  context.generated_at_unix = common::now_unix_seconds();
  // Paths go through path_display, so bytes that are not UTF-8 cannot break the JSON text.
  context.runtime_root_dir = path_display(paths.runtime_root_dir);
  context.generated_config_path = path_display(paths.generated_config_path);
  // This value comes from install_plan_path but is stored under phase3_plan_path, and readers must
  // use the record's name.
  context.phase3_plan_path = path_display(paths.install_plan_path);
  context.phase3_secret_bundle_path = path_display(paths.secret_bundle_path);
  context.phase3_secret_key_path = path_display(paths.secret_key_path);
  context.phase3_config_preview_path = path_display(paths.config_preview_path);
  context.install_receipt_path = path_display(paths.install_receipt_path);
  context.install_verification_path = path_display(paths.install_verification_path);
  context.provider_validation_path = path_display(paths.provider_validation_path);
  context.gateway_validation_path = path_display(paths.gateway_validation_path);
  return context;
}

HermesInstallReceipt HermesInstallReceipt::from_command(std::uint64_t fingerprint, const CommandSpec& cmd,
                                                        const CommandResult& result, std::string_view phase) {
  HermesInstallReceipt receipt;
  receipt.draft_fingerprint = fingerprint;
  receipt.executed_at_unix = common::now_unix_seconds();
  // phase is copied into an owned string, so the caller's view need not outlive the receipt.
  receipt.phase = phase;
  receipt.command_source = cmd.source;
  // The receipt keeps the command's display text and the runner's output excerpts.
  receipt.command = cmd.display;
  receipt.success = result.success;
  receipt.status = result.status;
  receipt.stdout_excerpt = result.stdout_excerpt;
  receipt.stderr_excerpt = result.stderr_excerpt;
  return receipt;
}

std::expected<void, ProvisionerError> write_install_context(const std::filesystem::path& path,
                                                            const HermesRuntimeInstallContext& c) {
  Json j = Json::object();
  j["version"] = c.version;
  j["draft_fingerprint"] = c.draft_fingerprint;
  j["generated_at_unix"] = c.generated_at_unix;
  j["runtime_root_dir"] = c.runtime_root_dir;
  j["generated_config_path"] = c.generated_config_path;
  j["phase3_plan_path"] = c.phase3_plan_path;
  j["phase3_secret_bundle_path"] = c.phase3_secret_bundle_path;
  j["phase3_secret_key_path"] = c.phase3_secret_key_path;
  j["phase3_config_preview_path"] = c.phase3_config_preview_path;
  j["install_receipt_path"] = c.install_receipt_path;
  j["install_verification_path"] = c.install_verification_path;
  j["provider_validation_path"] = c.provider_validation_path;
  j["gateway_validation_path"] = c.gateway_validation_path;
  // The save_json result is returned unchanged, so a write failure reaches the caller as its
  // error.
  return save_json(path, j);
}

std::expected<void, ProvisionerError> write_install_receipt(const std::filesystem::path& path,
                                                            const HermesInstallReceipt& r) {
  Json j = Json::object();
  j["version"] = r.version;
  j["draft_fingerprint"] = r.draft_fingerprint;
  j["executed_at_unix"] = r.executed_at_unix;
  j["phase"] = r.phase;
  j["command_source"] = r.command_source;
  j["command"] = r.command;
  j["success"] = r.success;
  j["status"] = r.status;
  j["stdout_excerpt"] = r.stdout_excerpt;
  j["stderr_excerpt"] = r.stderr_excerpt;
  return save_json(path, j);
}

}  // namespace tovi::provisioner
