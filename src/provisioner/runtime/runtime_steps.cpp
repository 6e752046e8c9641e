/*
 * Carries out the three Hermes runtime steps. prepare_hermes_runtime lays out the private
 * directory tree and writes the generated configuration and the install context.
 * install_hermes_core picks an install command and runs it. verify_hermes_install picks a health
 * check, runs it, then sets up CLI access, the wrapper and .tovi_data. Install and verify both go
 * through run_and_record, which writes a receipt before judging success, so a failed run still
 * leaves its record. A missing command gives a blocked outcome rather than an error, and the first
 * error in any step ends that step.
 */
#include "provisioner/runtime/runtime_steps.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "provisioner/runtime/cli_access.hpp"
#include "provisioner/runtime/cli_wrapper.hpp"
#include "provisioner/command_runner.hpp"
#include "provisioner/config_preview.hpp"
#include "provisioner/file_writers.hpp"
#include "provisioner/provisioner.hpp"
#include "provisioner/runtime/runtime.hpp"
#include "provisioner/runtime/runtime_records.hpp"

namespace tovi::provisioner {

namespace fs = std::filesystem;

namespace {

// Creates the directory and any missing parents. An existing directory is not an error, and it
// gets the private permissions again.
std::expected<void, ProvisionerError> create_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ProvisionerError::io(ec));
  // The directory itself only: parents created on the way keep the default mode.
  return apply_private_permissions(dir);
}

// Directory first, then name; the first regular file (links followed) wins.
std::optional<fs::path> find_hermes_on_path(std::string_view search) {
  // Walks the colon-separated list one entry at a time. For "/usr/bin::/opt/x" the entries are
  // "/usr/bin", "" (read as ".") and "/opt/x". The three names are tried in order within each
  // directory, so hermes in an earlier directory beats hermes-agent in a later one.
  std::size_t start = 0;
  while (true) {
    const std::size_t end = search.find(':', start);
    std::string_view entry = search.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty entry is the current directory; spelled out so that running
    // the candidate does not search PATH again.
    const fs::path dir = entry.empty() ? fs::path(".") : fs::path(entry);
    for (const char* name : {"hermes-agent", "hermes", "tovi-hermes"}) {
      std::error_code ec;
      // An error while checking, such as an unreadable directory, counts as not found.
      if (fs::is_regular_file(dir / name, ec)) return dir / name;
    }
    // The last entry has no colon after it. For "a:", start becomes 2 and the final entry is "",
    // which is searched as the current directory.
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

// Runs the command with the runtime environment and records the receipt,
// whatever the outcome; then fails unless the command succeeded. A command
// still running at `time_limit` is killed with its process group and counts
// as failed ("timed out after ..." in its status).
std::expected<void, ProvisionerError> run_and_record(const Provisioner& provisioner, const CommandSpec& cmd,
                                                     std::chrono::milliseconds time_limit, std::uint64_t fingerprint,
                                                     std::string_view phase, const fs::path& receipt_path,
                                                     std::string_view what) {
  // When execute_command itself fails, the step returns here and no receipt is written.
  auto result = execute_command(cmd, environment_map(runtime_environment(provisioner.paths)), time_limit);
  if (!result) return std::unexpected(std::move(result.error()));
  const auto receipt = HermesInstallReceipt::from_command(fingerprint, cmd, *result, phase);
  // The receipt is written before success is checked, so a failed or timed-out run is still
  // recorded. A write error is returned in place of the command's own failure.
  if (auto written = write_install_receipt(receipt_path, receipt); !written) return written;
  if (!result->success) {
    return std::unexpected(ProvisionerError::message(command_failed_error(what, cmd.display, *result)));
  }
  return {};
}

// The owner of runtime_data_dir is read first so that the new .tovi_data tree can be given the
// same uid and gid. If the stat fails, nothing is created.
std::expected<void, ProvisionerError> create_tovi_data_dirs(const ProvisionerPaths& paths) {
  struct stat data {};
  if (::stat(paths.runtime_data_dir.c_str(), &data) != 0) {
    return std::unexpected(ProvisionerError::io_errno(errno));
  }
  const fs::path tovi_data = paths.runtime_data_dir / ".tovi_data";
  // Parents come before children in this list. Because create_directories succeeds on an existing
  // directory, a rerun re-applies ownership and mode to all three.
  for (const auto& dir : {tovi_data, tovi_data / "Projects", tovi_data / "Sessions"}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ProvisionerError::io(ec));
    if (::chown(dir.c_str(), data.st_uid, data.st_gid) != 0) {
      return std::unexpected(ProvisionerError::io_errno(errno));
    }
    if (auto ok = apply_private_permissions(dir); !ok) return ok;
  }
  return {};
}

}  // namespace

OperationResult prepare_hermes_runtime(const Provisioner& provisioner, const ProvisioningInput& input,
                                  std::uint64_t fingerprint) {
  const ProvisionerPaths& paths = provisioner.paths;
  // The directories are created before any file is written. The first directory that fails stops
  // the step, and the later ones are not created.
  for (const auto& dir : {paths.runtime_root_dir, paths.runtime_config_dir, paths.runtime_data_dir,
                          paths.runtime_logs_dir, paths.runtime_secrets_dir}) {
    if (auto ok = create_private_dir(dir); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = write_config_preview(paths.generated_config_path, build_config_preview(input, fingerprint)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The context carries the same fingerprint as the generated configuration written just before
  // it.
  const auto context = HermesRuntimeInstallContext::for_paths(paths, fingerprint);
  if (auto ok = write_install_context(paths.install_context_path, context); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return OperationOutcome::completed();
}

OperationResult install_hermes_core(const Provisioner& provisioner, std::uint64_t fingerprint) {
  const ProvisionerConfig& config = provisioner.config;
  std::optional<CommandSpec> cmd;
  // A configured command takes priority over the hook. It runs through the shell, while the hook
  // runs directly with no arguments.
  if (config.install_command) {
    cmd = CommandSpec::shell(std::string(kInstallCommandSource), *config.install_command);
  } else if (std::error_code ec; fs::exists(config.install_hook_path, ec)) {
    // Any kind of entry: a hook that cannot be started fails the step with the reason.
    cmd = CommandSpec::direct(std::string(kInstallHookSource), config.install_hook_path.string(), {});
  } else {
    // Reached when neither source exists, or when existence cannot be checked, because exists then
    // returns false. The step is blocked and no receipt is written.
    return OperationOutcome::blocked(fmt::format(
        "Hermes install hook is not configured. Set {} in /etc/default/tovi-hermes-local-api or install an "
        "executable hook at {}.",
        "TOVI_HERMES_INSTALL_COMMAND", path_display(config.install_hook_path)));
  }
  if (auto ok = run_and_record(provisioner, *cmd, config.install_time_limit, fingerprint, "install",
                               provisioner.paths.install_receipt_path, "Hermes install");
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return OperationOutcome::completed();
}

OperationResult verify_hermes_install(const Provisioner& provisioner, std::uint64_t fingerprint) {
  const ProvisionerPaths& paths = provisioner.paths;
  std::optional<CommandSpec> cmd;
  // Sources are tried in order: the configured command, then the runtime's own Hermes binary, then
  // a Hermes binary found on PATH. The last two run with --version. If PATH is unset or has no
  // match, cmd stays empty.
  if (provisioner.config.install_healthcheck_command) {
    cmd = CommandSpec::shell(std::string(kHealthcheckCommandSource), *provisioner.config.install_healthcheck_command);
  } else if (auto binary = resolve_runtime_hermes_binary(paths)) {
    cmd = CommandSpec::direct(std::string(kRuntimeBinarySource), binary->string(), {"--version"});
  } else if (const char* search = std::getenv("PATH")) {
    if (auto detected = find_hermes_on_path(search)) {
      cmd = CommandSpec::direct(std::string(kDetectedBinarySource), detected->string(), {"--version"});
    }
  }
  if (!cmd) {
    return OperationOutcome::blocked(fmt::format(
        "Hermes install completed, but no healthcheck command is configured. Set {} or make a Hermes binary "
        "available on PATH for automatic --version verification.",
        "TOVI_HERMES_INSTALL_HEALTHCHECK_COMMAND"));
  }
  if (auto ok = run_and_record(provisioner, *cmd, provisioner.config.install_healthcheck_time_limit, fingerprint,
                               "verify", paths.install_verification_path, "Hermes install verification");
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  // CLI access and the wrapper need the runtime binary itself. If no runtime binary resolves, for
  // example after a check through a configured command or a PATH binary, both are skipped while
  // .tovi_data is still created.
  if (auto binary = resolve_runtime_hermes_binary(paths)) {
    if (auto ok = refresh_runtime_cli_access(paths, *binary); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = write_cli_wrapper(provisioner.config.cli_bin_path, paths, *binary); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  // Reached only after the check succeeded, so a failed verification does not create .tovi_data.
  if (auto ok = create_tovi_data_dirs(paths); !ok) return std::unexpected(std::move(ok.error()));
  return OperationOutcome::completed();
}

}  // namespace tovi::provisioner
