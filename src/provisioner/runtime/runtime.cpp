/*
 * Describes the runtime tree to its commands. runtime_environment maps ProvisionerPaths to 19
 * named variables, and resolve_runtime_hermes_binary finds the runtime's own executable.
 * run_runtime_hermes_command runs that executable with the environment and turns an unsuccessful
 * run into an error message. Paths become text through path_display, so every variable value is
 * valid UTF-8.
 */
#include "provisioner/runtime/runtime.hpp"

#include <system_error>

#include "common/utf8.hpp"
#include "provisioner/command_runner.hpp"

namespace tovi::provisioner {

namespace fs = std::filesystem;

std::string path_display(const fs::path& path) { return common::to_valid_utf8(path.native()); }

fs::path runtime_install_dir(const ProvisionerPaths& paths) { return paths.runtime_root_dir / "hermes-agent"; }

RuntimeEnvironment runtime_environment(const ProvisionerPaths& paths) {
  const fs::path& root = paths.runtime_root_dir;
  const fs::path& data = paths.runtime_data_dir;
  // HOME and TOVI_HERMES_RUNTIME_ROOT name the runtime root, while HERMES_HOME and
  // TOVI_HERMES_RUNTIME_DATA name the same data directory.
  return {
      {"HOME", path_display(root)},
      {"HERMES_HOME", path_display(data)},
      {"HERMES_INSTALL_DIR", path_display(runtime_install_dir(paths))},
      {"TOVI_HERMES_PHASE3_ROOT", path_display(paths.phase3_dir)},
      {"TOVI_HERMES_RUNTIME_ROOT", path_display(root)},
      {"TOVI_HERMES_RUNTIME_CONFIG", path_display(paths.runtime_config_dir)},
      {"TOVI_HERMES_RUNTIME_DATA", path_display(data)},
      {"TOVI_HERMES_RUNTIME_LOGS", path_display(paths.runtime_logs_dir)},
      {"TOVI_HERMES_RUNTIME_SECRETS", path_display(paths.runtime_secrets_dir)},
      {"TOVI_HERMES_GENERATED_CONFIG_PATH", path_display(paths.generated_config_path)},
      {"TOVI_HERMES_INSTALL_CONTEXT_PATH", path_display(paths.install_context_path)},
      {"TOVI_HERMES_INSTALL_PLAN_PATH", path_display(paths.install_plan_path)},
      {"TOVI_HERMES_SECRET_BUNDLE_PATH", path_display(paths.secret_bundle_path)},
      {"TOVI_HERMES_SECRET_BUNDLE_KEY_PATH", path_display(paths.secret_key_path)},
      {"TOVI_HERMES_CONFIG_PREVIEW_PATH", path_display(paths.config_preview_path)},
      {"TOVI_HERMES_INSTALL_RECEIPT_PATH", path_display(paths.install_receipt_path)},
      {"TOVI_HERMES_INSTALL_VERIFICATION_PATH", path_display(paths.install_verification_path)},
      {"TOVI_HERMES_PROVIDER_VALIDATION_PATH", path_display(paths.provider_validation_path)},
      {"TOVI_HERMES_GATEWAY_VALIDATION_PATH", path_display(paths.gateway_validation_path)},
  };
}

std::map<std::string, std::string> environment_map(const RuntimeEnvironment& environment) {
  std::map<std::string, std::string> out;
  // insert_or_assign keeps the last value of a repeated name, and the map orders names
  // alphabetically, so the vector's order is lost.
  for (const auto& [name, value] : environment) out.insert_or_assign(name, value);
  return out;
}

std::optional<fs::path> resolve_runtime_hermes_binary(const ProvisionerPaths& paths) {
  const fs::path candidates[] = {
      paths.runtime_local_bin_dir() / "hermes",
      runtime_install_dir(paths) / "venv" / "bin" / "hermes",
      runtime_install_dir(paths) / "hermes",
  };
  // Candidates are tried in the order listed, so the .local/bin copy wins over the venv one when
  // both exist.
  for (const auto& candidate : candidates) {
    // The error_code overload makes a path that cannot be inspected count as absent instead of
    // throwing.
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::expected<void, ProvisionerError> run_runtime_hermes_command(const fs::path& binary,
                                                                 const RuntimeEnvironment& environment,
                                                                 const std::vector<std::string>& args,
                                                                 std::string_view what,
                                                                 std::optional<std::string> display) {
  const CommandSpec cmd = CommandSpec::direct(std::string(kRuntimeBinarySource), binary.string(), args);
  // A failure to start the command comes back unchanged; only a run that finished without success
  // gets the `what` message.
  auto result = execute_command(cmd, environment_map(environment));
  if (!result) return std::unexpected(std::move(result.error()));
  if (!result->success) {
    // The caller's display text replaces cmd.display only in the message; the command that runs
    // still carries the real arguments.
    return std::unexpected(
        ProvisionerError::message(command_failed_error(what, display.value_or(cmd.display), *result)));
  }
  return {};
}

}  // namespace tovi::provisioner
