/*
 * Takes, stores, restores and discards recovery snapshots of the managed runtime around a step.
 * capture_recovery_snapshot claims a uniquely named directory under the recovery-backups directory
 * and copies the runtime root into it when one exists. It also saves the CLI wrapper, the unit
 * file and the gateway's active and enabled state, then writes a JSON record beside the directory
 * last. read_recovery_snapshot rebuilds a snapshot from that record. restore_recovery_snapshot
 * puts everything back, then drops the record before the copy. mark_restore_failed rewrites the
 * record with restore_failed set.
 */
#include "provisioner/recovery_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/json_files.hpp"
#include "provisioner/file_writers.hpp"
#include "provisioner/provisioner.hpp"
#include "provisioner/runtime/cli_access.hpp"
#include "provisioner/runtime/cli_wrapper.hpp"
#include "provisioner/runtime/gateway_service.hpp"
#include "provisioner/runtime/runtime.hpp"
#include "provisioner/runtime/systemctl.hpp"
#include "provisioner/tree_copy.hpp"

namespace tovi::provisioner {
namespace {

// Wrapper and unit texts are kept as base64: JSON text would turn bytes that
// are not UTF-8 into U+FFFD, and a restore must write back exactly what was there.
struct SnapshotRecord {
  // Compared with kSnapshotRecordVersion on read; any other value rejects the record.
  std::uint16_t version = 0;
  // The step's checkpoint key, mapped back through from_checkpoint_key on read.
  std::string step;
  // Only a flag: the copy's place is derived from the record's own file name.
  bool runtime_backup = false;
  std::optional<std::string> cli_wrapper_base64;
  bool gateway_was_active = false;
  bool gateway_was_enabled = false;
  std::optional<std::string> unit_file_base64;
  bool restore_failed = false;
};

}  // namespace
}  // namespace tovi::provisioner

namespace tovi::json {
template <>
struct Decoder<tovi::provisioner::SnapshotRecord> {
  // The base64 texts are read as optional and every other field as required.
  static tovi::provisioner::SnapshotRecord decode(const Node& n) {
    const auto o = n.object();
    return tovi::provisioner::SnapshotRecord{
        .version = o.required<std::uint16_t>("version"),
        .step = o.required<std::string>("step"),
        .runtime_backup = o.required<bool>("runtime_backup"),
        .cli_wrapper_base64 = o.optional<std::string>("cli_wrapper_base64"),
        .gateway_was_active = o.required<bool>("gateway_was_active"),
        .gateway_was_enabled = o.required<bool>("gateway_was_enabled"),
        .unit_file_base64 = o.optional<std::string>("unit_file_base64"),
        .restore_failed = o.required<bool>("restore_failed"),
    };
  }
};
}  // namespace tovi::json

namespace tovi::provisioner {

namespace fs = std::filesystem;
using json::Json;

namespace {

// Plenty for a clock that repeats a reading; a guard against looping forever.
constexpr int kBackupNameAttempts = 1000;

std::unexpected<ProvisionerError> io(const std::error_code& ec) { return std::unexpected(ProvisionerError::io(ec)); }

bool is_not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// Whether a path exists (links followed); an error other than "not found" is returned.
std::expected<bool, ProvisionerError> path_exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // Checked before ec, so a missing path counts as false whether or not ec is also set.
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) return io(ec);
  return true;
}

// remove_all removes links as links, so nothing outside the tree is touched.
std::expected<void, ProvisionerError> remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  // A tree that is already gone counts as removed.
  if (ec && !is_not_found(ec)) return io(ec);
  return {};
}

std::expected<void, ProvisionerError> remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  // A missing file is not an error here: fs::remove reports it by returning false, not through ec.
  if (ec) return io(ec);
  return {};
}

// Flushes everything written to the file system holding `dir`: a copy is tens
// of thousands of files, which one call covers.
std::expected<void, ProvisionerError> flush_file_system(const fs::path& dir) {
  // O_DIRECTORY makes the open fail unless dir is a directory; the descriptor only names the file
  // system for syncfs.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ProvisionerError::io_errno(errno));
  if (::syncfs(fd) != 0) {
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    ::close(fd);
    return std::unexpected(ProvisionerError::io_errno(err));
  }
  ::close(fd);
  return {};
}

Json optional_base64(const std::optional<std::string>& text) {
  // Absent text is stored as null and present text, even empty, as base64, so empty and absent
  // stay distinct.
  return text ? Json(common::base64(*text)) : Json(nullptr);
}

std::expected<std::optional<std::string>, ProvisionerError> from_base64(const std::optional<std::string>& text,
                                                                      std::string_view key) {
  // An absent field stays absent; only a present but undecodable one fails, naming the key.
  if (!text) return std::optional<std::string>{};
  auto bytes = common::unbase64(*text);
  if (!bytes) return std::unexpected(ProvisionerError::json(fmt::format("{}: invalid base64", key)));
  return std::optional<std::string>(std::move(*bytes));
}

// Overwrites the whole record through save_json; mark_restore_failed reuses it to flip one flag.
std::expected<void, ProvisionerError> write_record(const ManagedRuntimeRecoverySnapshot& snapshot) {
  Json j = Json::object();
  j["version"] = kSnapshotRecordVersion;
  j["step"] = std::string(checkpoint_key(snapshot.step));
  // Only whether a copy exists is stored; the location is recovered from the record's file name on
  // read.
  j["runtime_backup"] = snapshot.runtime_backup.has_value();
  j["cli_wrapper_base64"] = optional_base64(snapshot.cli_wrapper);
  j["gateway_was_active"] = snapshot.gateway_was_active;
  j["gateway_was_enabled"] = snapshot.gateway_was_enabled;
  j["unit_file_base64"] = optional_base64(snapshot.unit_file);
  j["restore_failed"] = snapshot.restore_failed;
  return save_json(snapshot.record_path(), j);
}

}  // namespace

// The record sits beside the snapshot directory: location D gives the path D followed by
// kSnapshotRecordSuffix.
fs::path ManagedRuntimeRecoverySnapshot::record_path() const {
  fs::path path = location;
  path += kSnapshotRecordSuffix;
  return path;
}

std::uint64_t now_unix_nanos() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before the epoch gives a negative count, which is clamped to 0.
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

std::expected<fs::path, ProvisionerError> create_runtime_backup_dir(const fs::path& backups_dir,
                                                                    std::uint64_t nanos) {
  // Each collision moves the name on by one nanosecond: if N is taken, N+1 is tried, up to
  // kBackupNameAttempts names.
  for (int attempt = 0; attempt < kBackupNameAttempts; ++attempt, ++nanos) {
    const fs::path dir = backups_dir / fmt::format("{}{}", kRuntimeBackupPrefix, nanos);
    // mkdir claims the name atomically; whatever already sits there is left alone.
    if (::mkdir(dir.c_str(), static_cast<mode_t>(kPrivateDirMode)) == 0) return dir;
    // Any failure other than an existing name ends the search at once.
    if (errno != EEXIST) return std::unexpected(ProvisionerError::io_errno(errno));
  }
  // Reached only when every attempted name already existed.
  return std::unexpected(ProvisionerError::io_errno(EEXIST));
}

// Reads a file's raw bytes whole; no conversion is applied, so a restore can write back exactly
// what was read.
std::expected<std::optional<std::string>, ProvisionerError> read_optional_text(const fs::path& path) {
  // Non-blocking so a FIFO in the way cannot hold the step.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A missing file gives an empty optional, which is distinct from an existing empty file.
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(ProvisionerError::io_errno(errno));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried.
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
    const Provisioner& provisioner, ProvisionerStepId step) {
  const ProvisionerPaths& paths = provisioner.paths;
  const ProvisionerConfig& config = provisioner.config;
  ManagedRuntimeRecoverySnapshot snapshot;
  snapshot.step = step;
  // Every failure after the directory is claimed goes through fail, removing the record and the
  // copy; before that, location is empty and discard_recovery_backup does nothing.
  const auto fail = [&snapshot](ProvisionerError error) {
    discard_recovery_backup(snapshot);
    return std::unexpected(std::move(error));
  };

  auto root_exists = path_exists(paths.runtime_root_dir);
  // Guessing "absent" here would make a restore delete the runtime root.
  if (!root_exists) return std::unexpected(std::move(root_exists.error()));
  const fs::path backups = paths.recovery_backups_dir();
  std::error_code ec;
  fs::create_directories(backups, ec);
  if (ec) return io(ec);
  if (auto ok = apply_private_permissions(backups); !ok) return std::unexpected(std::move(ok.error()));
  // Claimed also without a runtime root: the name keeps this snapshot's record apart.
  auto dir = create_runtime_backup_dir(backups, now_unix_nanos());
  if (!dir) return std::unexpected(std::move(dir.error()));
  snapshot.location = std::move(*dir);
  // With no runtime root, runtime_backup stays empty, so a restore removes any root the step went
  // on to create.
  if (*root_exists) {
    snapshot.runtime_backup = snapshot.location;
    if (auto copied = copy_directory_tree(paths.runtime_root_dir, *snapshot.runtime_backup); !copied) {
      return fail(std::move(copied.error()));
    }
    // The record below promises a whole copy, also after a power cut.
    if (auto flushed = flush_file_system(*snapshot.runtime_backup); !flushed) return fail(std::move(flushed.error()));
  }

  // A missing wrapper is recorded as absent, so a restore deletes one the step created.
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
  // The same applies to the unit file: absence is recorded and later enforced.
  snapshot.unit_file = std::move(*unit);

  // Written last: at start-up a directory without a record is treated as incomplete and removed.
  if (auto written = write_record(snapshot); !written) return fail(std::move(written.error()));
  return snapshot;
}

std::expected<ManagedRuntimeRecoverySnapshot, ProvisionerError> read_recovery_snapshot(const fs::path& record_path) {
  auto loaded = common::load_json<SnapshotRecord>(record_path);
  if (!loaded) return std::unexpected(ProvisionerError::from_storage(loaded.error()));
  // An empty result from load_json is reported as a missing file (ENOENT).
  if (!*loaded) return std::unexpected(ProvisionerError::io_errno(ENOENT));
  const SnapshotRecord& record = **loaded;
  if (record.version != kSnapshotRecordVersion) {
    return std::unexpected(
        ProvisionerError::json(fmt::format("unsupported snapshot record version {}", record.version)));
  }
  const auto step = from_checkpoint_key(record.step);
  // The round trip accepts only a step's own checkpoint key, rejecting any spelling that does not
  // map back to exactly the same text.
  if (!step || checkpoint_key(*step) != record.step) {
    return std::unexpected(ProvisionerError::json(fmt::format("unknown step `{}`", record.step)));
  }
  auto wrapper = from_base64(record.cli_wrapper_base64, "cli_wrapper_base64");
  if (!wrapper) return std::unexpected(std::move(wrapper.error()));
  auto unit = from_base64(record.unit_file_base64, "unit_file_base64");
  if (!unit) return std::unexpected(std::move(unit.error()));

  ManagedRuntimeRecoverySnapshot snapshot;
  snapshot.step = *step;
  // The snapshot directory is taken as the record's path without its final extension.
  snapshot.location = record_path.parent_path() / record_path.stem();
  if (record.runtime_backup) snapshot.runtime_backup = snapshot.location;
  snapshot.cli_wrapper = std::move(*wrapper);
  snapshot.gateway_was_active = record.gateway_was_active;
  snapshot.gateway_was_enabled = record.gateway_was_enabled;
  snapshot.unit_file = std::move(*unit);
  snapshot.restore_failed = record.restore_failed;
  return snapshot;
}

// Removing the record is what stops the snapshot from counting; the parent directory is synced so
// the removal survives a power cut.
std::expected<void, ProvisionerError> retire_recovery_snapshot(const ManagedRuntimeRecoverySnapshot& snapshot) {
  const fs::path record = snapshot.record_path();
  std::error_code ec;
  fs::remove(record, ec);
  if (ec && !is_not_found(ec)) return io(ec);
  if (auto synced = common::sync_parent_directory(record); !synced) {
    return std::unexpected(ProvisionerError::from_storage(synced.error()));
  }
  return {};
}

std::expected<void, ProvisionerError> mark_restore_failed(const ManagedRuntimeRecoverySnapshot& snapshot) {
  // The flag is set on a copy and the whole record is rewritten; the caller's snapshot is left
  // unchanged.
  ManagedRuntimeRecoverySnapshot marked = snapshot;
  marked.restore_failed = true;
  return write_record(marked);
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
  // Only a running gateway is stopped; whether it runs again depends on gateway_was_active at the
  // end.
  if (*active) {
    if (auto ok = run_systemctl_command(systemctl, {"stop", unit}, "systemctl stop for managed Hermes gateway cleanup");
        !ok) {
      return ok;
    }
    notes.push_back(fmt::format("Stopped managed gateway service '{}' before restoring Hermes config.", unit));
  }

  const fs::path& root = paths.runtime_root_dir;
  if (snapshot.runtime_backup) {
    // Without its copy the runtime root must not be removed.
    auto backup_exists = path_exists(*snapshot.runtime_backup);
    if (!backup_exists) return failed(std::move(backup_exists.error()));
    // A copy promised by the record but now gone fails with ENOENT before the root is removed.
    if (!*backup_exists) return failed(ProvisionerError::io_errno(ENOENT));
    // The root is removed first so files the step added do not survive the copy back.
    if (auto ok = remove_tree(root); !ok) return ok;
    if (auto ok = copy_directory_tree(*snapshot.runtime_backup, root); !ok) return ok;
    notes.push_back(fmt::format("Restored managed Hermes runtime directory '{}'.", path_display(root)));
  } else {
    // No copy means no root existed at capture, so any root present now came from the step.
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
    // Rewritten only when the bytes differ; comparing optionals also covers a wrapper that is
    // missing now.
    if (*wrapper != snapshot.cli_wrapper) {
      if (auto ok = write_text_file_atomically(wrapper_path, *snapshot.cli_wrapper, kExecutableMode); !ok) return ok;
      notes.push_back(fmt::format("Restored managed Hermes CLI wrapper '{}'.", path_display(wrapper_path)));
    }
  } else if (*wrapper) {
    if (auto ok = remove_file(wrapper_path); !ok) return ok;
    notes.push_back(fmt::format("Removed managed Hermes CLI wrapper '{}'.", path_display(wrapper_path)));
  }
  // Runs only when a runtime binary can be resolved in the restored tree.
  if (auto binary = resolve_runtime_hermes_binary(paths)) {
    if (auto ok = refresh_runtime_cli_access(paths, *binary); !ok) return ok;
    notes.push_back("Reapplied managed Hermes CLI access after config restoration.");
  }

  const fs::path& unit_path = config.gateway_service_unit_path;
  auto unit_file = read_optional_text(unit_path);
  if (!unit_file) return failed(std::move(unit_file.error()));
  // Set whenever the unit file was written or removed, so systemd reloads before the enable state
  // is compared.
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
  // The enable state is changed only when it differs from the captured one.
  if (*enabled != snapshot.gateway_was_enabled) {
    if (snapshot.gateway_was_enabled) {
      if (auto ok =
              run_systemctl_command(systemctl, {"enable", unit}, "systemctl enable for managed Hermes gateway cleanup");
          !ok) {
        return ok;
      }
      notes.push_back(fmt::format("Re-enabled managed gateway service '{}'.", unit));
    } else {
      // Disabling uses the best-effort runner; only an error it actually returns fails the
      // restore.
      if (auto ok = run_best_effort_systemctl_command(systemctl, {"disable", unit}); !ok) {
        return failed(std::move(ok.error()));
      }
      notes.push_back(fmt::format("Disabled managed gateway service '{}' to match the previous runtime state.", unit));
    }
  }

  // A gateway that was running is restarted even if it was not stopped above, so it picks up the
  // restored files; it must then reach active.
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

  // The restored tree must outlast the copy it came from, also across a power cut.
  if (snapshot.runtime_backup) {
    if (auto ok = flush_file_system(root); !ok) return ok;
  }
  // Record before copy: if a cut falls between the two, the copy is left without a record and
  // removed as incomplete at the next start.
  if (auto ok = retire_recovery_snapshot(snapshot); !ok) return ok;
  return remove_tree(snapshot.location);
}

void discard_recovery_backup(const ManagedRuntimeRecoverySnapshot& snapshot) {
  // A snapshot whose directory was never claimed has nothing on disk to remove.
  if (snapshot.location.empty()) return;
  // The record first: a copy left without one is never put back.
  std::error_code ec;
  fs::remove(snapshot.record_path(), ec);
  // Errors are ignored; a copy that fails to go is at least left without its record.
  fs::remove_all(snapshot.location, ec);
}

// Removes every snapshot taken for one step, whichever run took it; records that cannot be read
// are left in place.
void discard_recovery_backups_of_step(const ProvisionerPaths& paths, ProvisionerStepId step) {
  std::error_code ec;
  fs::directory_iterator it(paths.recovery_backups_dir(), ec);
  std::vector<fs::path> records;
  // A listing error simply ends the scan; records already found are still handled.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kRuntimeBackupPrefix) && name.ends_with(kSnapshotRecordSuffix)) {
      records.push_back(it->path());
    }
  }
  // Records are gathered before any removal, so entries are not deleted while the directory is
  // still being listed.
  for (const auto& record : records) {
    auto snapshot = read_recovery_snapshot(record);
    if (snapshot && snapshot->step == step) discard_recovery_backup(*snapshot);
  }
}

}  // namespace tovi::provisioner
