#pragma once

// What a step that touches the live runtime may break, captured before it runs
// and put back when it fails: the runtime tree (as a copy under
// phase3/recovery-backups), the CLI wrapper, the gateway unit file and the
// gateway service's enabled and active state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provisioner/errors.hpp"
#include "provisioner/pause.hpp"

namespace tovi::provisioner {

struct Provisioner;

inline constexpr std::string_view kRuntimeBackupPrefix = "runtime-root-";

struct ManagedRuntimeRecoverySnapshot {
  // Copy of the runtime root; nothing when there was no runtime root.
  std::optional<std::filesystem::path> runtime_backup;
  // Contents of the CLI wrapper, of the unit file; nothing when missing.
  std::optional<std::string> cli_wrapper;
  bool gateway_was_active = false;
  bool gateway_was_enabled = false;
  std::optional<std::string> unit_file;

  bool operator==(const ManagedRuntimeRecoverySnapshot&) const = default;
};

// Nanoseconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_unix_nanos() noexcept;

// Creates and returns the empty directory "runtime-root-{nanos}" in
// `backups_dir`, or the next free number when that name is taken (a coarse
// clock may repeat), so a copy never lands in an existing directory.
std::expected<std::filesystem::path, ProvisionerError> create_runtime_backup_dir(
    const std::filesystem::path& backups_dir, std::uint64_t nanos);

// The file's contents; nothing when it does not exist. Any other error
// (a directory, no permission, ...) is an Io error.
std::expected<std::optional<std::string>, ProvisionerError> read_optional_text(const std::filesystem::path& path);

// Copies the runtime root, reads the wrapper, asks whether the service is
// active and then enabled, and reads the unit file. When any of this fails
// the copy made so far is removed before the error is returned: it holds the
// runtime's .env with its secrets.
std::expected<ManagedRuntimeRecoverySnapshot, ProvisionerError> capture_recovery_snapshot(
    const Provisioner& provisioner);

// Puts the snapshot back after a failed step, appending a note after each
// action, and removes the backup copy last. Stops at the first failing action
// and returns its error; the backup copy then stays for a person to look at.
std::expected<void, ProvisionerError> restore_recovery_snapshot(const Provisioner& provisioner,
                                                                const ManagedRuntimeRecoverySnapshot& snapshot,
                                                                const Pause& pause,
                                                                std::vector<std::string>& notes);

// Removes the backup copy, ignoring errors.
void discard_recovery_backup(const ManagedRuntimeRecoverySnapshot& snapshot);

}  // namespace tovi::provisioner
