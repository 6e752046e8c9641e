#include "provisioner/recovery_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "provisioner/file_writers.hpp"
#include "provisioner/provisioner.hpp"
#include "provisioner/runtime/cli_access.hpp"
#include "provisioner/runtime/cli_wrapper.hpp"
#include "provisioner/runtime/gateway_service.hpp"
#include "provisioner/runtime/runtime.hpp"
#include "provisioner/runtime/systemctl.hpp"
#include "provisioner/tree_copy.hpp"

namespace tovi::provisioner {

namespace fs = std::filesystem;

namespace {

// Plenty for a clock that repeats a reading; a guard against looping forever.
constexpr int kBackupNameAttempts = 1000;

std::unexpected<ProvisionerError> io(const std::error_code& ec) { return std::unexpected(ProvisionerError::io(ec)); }

bool is_not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// Whether a path exists (links followed); an error other than "not found" is returned.
std::expected<bool, ProvisionerError> path_exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) return io(ec);
  return true;
}

// remove_all removes links as links, so nothing outside the tree is touched.
std::expected<void, ProvisionerError> remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && !is_not_found(ec)) return io(ec);
  return {};
}

std::expected<void, ProvisionerError> remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return io(ec);
  return {};
}

}  // namespace

std::uint64_t now_unix_nanos() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

std::expected<fs::path, ProvisionerError> create_runtime_backup_dir(const fs::path& backups_dir,
                                                                    std::uint64_t nanos) {
  for (int attempt = 0; attempt < kBackupNameAttempts; ++attempt, ++nanos) {
    const fs::path dir = backups_dir / fmt::format("{}{}", kRuntimeBackupPrefix, nanos);
    // mkdir claims the name atomically; whatever already sits there is left alone.
    if (::mkdir(dir.c_str(), static_cast<mode_t>(kPrivateDirMode)) == 0) return dir;
    if (errno != EEXIST) return std::unexpected(ProvisionerError::io_errno(errno));
  }
  return std::unexpected(ProvisionerError::io_errno(EEXIST));
}

std::expected<std::optional<std::string>, ProvisionerError> read_optional_text(const fs::path& path) {
  // Non-blocking so a FIFO in the way cannot hold the step.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(ProvisionerError::io_errno(errno));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(ProvisionerError::io_errno(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

std::expected<ManagedRuntimeRecoverySnapshot, ProvisionerError> capture_recovery_snapshot(
    const Provisioner& provisioner) {
  const ProvisionerPaths& paths = provisioner.paths;
  const ProvisionerConfig& config = provisioner.config;
  ManagedRuntimeRecoverySnapshot snapshot;
  const auto fail = [&snapshot](ProvisionerError error) {
    discard_recovery_backup(snapshot);
    return std::unexpected(std::move(error));
  };

  auto root_exists = path_exists(paths.runtime_root_dir);
  // Guessing "absent" here would make a restore delete the runtime root.
  if (!root_exists) return std::unexpected(std::move(root_exists.error()));
  if (*root_exists) {
    const fs::path backups = paths.recovery_backups_dir();
    std::error_code ec;
    fs::create_directories(backups, ec);
    if (ec) return io(ec);
    if (auto ok = apply_private_permissions(backups); !ok) return std::unexpected(std::move(ok.error()));
    auto dir = create_runtime_backup_dir(backups, now_unix_nanos());
    if (!dir) return std::unexpected(std::move(dir.error()));
    snapshot.runtime_backup = std::move(*dir);
    if (auto copied = copy_directory_tree(paths.runtime_root_dir, *snapshot.runtime_backup); !copied) {
      return fail(std::move(copied.error()));
    }
  }

  auto wrapper = read_optional_text(config.cli_bin_path);
  if (!wrapper) return fail(std::move(wrapper.error()));
  snapshot.cli_wrapper = std::move(*wrapper);

  auto active = managed_gateway_service_is_active(provisioner);
  if (!active) return fail(std::move(active.error()));
  snapshot.gateway_was_active = *active;
  auto enabled = managed_gateway_service_is_enabled(provisioner);
  if (!enabled) return fail(std::move(enabled.error()));
  snapshot.gateway_was_enabled = *enabled;

  auto unit = read_optional_text(config.gateway_service_unit_path);
  if (!unit) return fail(std::move(unit.error()));
  snapshot.unit_file = std::move(*unit);
  return snapshot;
}

std::expected<void, ProvisionerError> restore_recovery_snapshot(const Provisioner& provisioner,
                                                                const ManagedRuntimeRecoverySnapshot& snapshot,
                                                                const Pause& pause,
                                                                std::vector<std::string>& notes) {
  const ProvisionerPaths& paths = provisioner.paths;
  const ProvisionerConfig& config = provisioner.config;
  const std::string& unit = config.gateway_service_name;
  const std::string_view systemctl = config.systemctl_bin;
  using Result = std::expected<void, ProvisionerError>;
  const auto failed = [](ProvisionerError error) -> Result { return std::unexpected(std::move(error)); };

  // The gateway must not work in the tree while it is put back.
  auto active = managed_gateway_service_is_active(provisioner);
  if (!active) return failed(std::move(active.error()));
  if (*active) {
    if (auto ok = run_systemctl_command(systemctl, {"stop", unit}, "systemctl stop for managed Hermes gateway cleanup");
        !ok) {
      return ok;
    }
    notes.push_back(fmt::format("Stopped managed gateway service '{}' before restoring Hermes config.", unit));
  }

  const fs::path& root = paths.runtime_root_dir;
  if (snapshot.runtime_backup) {
    if (auto ok = remove_tree(root); !ok) return ok;
    if (auto ok = copy_directory_tree(*snapshot.runtime_backup, root); !ok) return ok;
    notes.push_back(fmt::format("Restored managed Hermes runtime directory '{}'.", path_display(root)));
  } else {
    auto exists = path_exists(root);
    if (!exists) return failed(std::move(exists.error()));
    if (*exists) {
      if (auto ok = remove_tree(root); !ok) return ok;
      notes.push_back(fmt::format(
          "Removed managed Hermes runtime directory '{}' because it did not exist before the failed step.",
          path_display(root)));
    }
  }

  const fs::path& wrapper_path = config.cli_bin_path;
  auto wrapper = read_optional_text(wrapper_path);
  if (!wrapper) return failed(std::move(wrapper.error()));
  if (snapshot.cli_wrapper) {
    if (*wrapper != snapshot.cli_wrapper) {
      if (auto ok = write_text_file_atomically(wrapper_path, *snapshot.cli_wrapper, kExecutableMode); !ok) return ok;
      notes.push_back(fmt::format("Restored managed Hermes CLI wrapper '{}'.", path_display(wrapper_path)));
    }
  } else if (*wrapper) {
    if (auto ok = remove_file(wrapper_path); !ok) return ok;
    notes.push_back(fmt::format("Removed managed Hermes CLI wrapper '{}'.", path_display(wrapper_path)));
  }
  if (auto binary = resolve_runtime_hermes_binary(paths)) {
    if (auto ok = refresh_runtime_cli_access(paths, *binary); !ok) return ok;
    notes.push_back("Reapplied managed Hermes CLI access after config restoration.");
  }

  const fs::path& unit_path = config.gateway_service_unit_path;
  auto unit_file = read_optional_text(unit_path);
  if (!unit_file) return failed(std::move(unit_file.error()));
  bool unit_changed = false;
  if (snapshot.unit_file) {
    if (*unit_file != snapshot.unit_file) {
      if (auto ok = write_text_file_atomically(unit_path, *snapshot.unit_file, kServiceUnitMode); !ok) return ok;
      notes.push_back(fmt::format("Restored managed gateway unit file '{}'.", path_display(unit_path)));
      unit_changed = true;
    }
  } else if (*unit_file) {
    if (auto ok = remove_file(unit_path); !ok) return ok;
    notes.push_back(fmt::format("Removed managed gateway unit file '{}'.", path_display(unit_path)));
    unit_changed = true;
  }
  if (unit_changed) {
    if (auto ok = run_systemctl_command(systemctl, {"daemon-reload"},
                                        "systemctl daemon-reload for managed Hermes gateway cleanup");
        !ok) {
      return ok;
    }
    notes.push_back("Reloaded systemd after restoring the managed gateway unit.");
  }

  auto enabled = managed_gateway_service_is_enabled(provisioner);
  if (!enabled) return failed(std::move(enabled.error()));
  if (*enabled != snapshot.gateway_was_enabled) {
    if (snapshot.gateway_was_enabled) {
      if (auto ok =
              run_systemctl_command(systemctl, {"enable", unit}, "systemctl enable for managed Hermes gateway cleanup");
          !ok) {
        return ok;
      }
      notes.push_back(fmt::format("Re-enabled managed gateway service '{}'.", unit));
    } else {
      if (auto ok = run_best_effort_systemctl_command(systemctl, {"disable", unit}); !ok) {
        return failed(std::move(ok.error()));
      }
      notes.push_back(fmt::format("Disabled managed gateway service '{}' to match the previous runtime state.", unit));
    }
  }

  if (snapshot.gateway_was_active) {
    if (auto ok = run_systemctl_command(systemctl, {"restart", unit},
                                        "systemctl restart for managed Hermes gateway cleanup");
        !ok) {
      return ok;
    }
    if (auto ok = wait_for_managed_gateway_active(provisioner, pause); !ok) return ok;
    notes.push_back(fmt::format("Restarted managed gateway service '{}' after restoring Hermes config.", unit));
    if (auto binary = resolve_runtime_hermes_binary(paths)) {
      if (auto ok = ensure_runtime_cli_access_stable(paths, *binary, pause); !ok) return ok;
    }
  }

  if (snapshot.runtime_backup) return remove_tree(*snapshot.runtime_backup);
  return {};
}

void discard_recovery_backup(const ManagedRuntimeRecoverySnapshot& snapshot) {
  if (!snapshot.runtime_backup) return;
  std::error_code ec;
  fs::remove_all(*snapshot.runtime_backup, ec);
}

}  // namespace tovi::provisioner
