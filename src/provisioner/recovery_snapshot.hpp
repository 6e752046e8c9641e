#pragma once

// What a step that touches the live runtime may break, captured before it runs
// and put back when it fails: the runtime tree (as a copy under
// phase3/recovery-backups), the CLI wrapper, the gateway unit file and the
// gateway service's enabled and active state.
//
// A snapshot lives on disk as the directory "runtime-root-{nanos}" (the copy,
// empty when there was no runtime root) and its record "runtime-root-{nanos}.json"
// (the step, the wrapper and unit texts, the service state). The record is
// written only once the copy is whole and flushed, so its presence marks a
// snapshot that a start-up may put back after a kill or power cut; a copy
// without a record was cut off while being made.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provisioner/errors.hpp"
#include "provisioner/pause.hpp"
#include "provisioner/paths.hpp"
#include "provisioner/steps.hpp"

namespace tovi::provisioner {

struct Provisioner;

inline constexpr std::string_view kRuntimeBackupPrefix = "runtime-root-";
inline constexpr std::string_view kSnapshotRecordSuffix = ".json";
inline constexpr std::uint16_t kSnapshotRecordVersion = 1;

struct ManagedRuntimeRecoverySnapshot {
  // The step it was taken for.
  ProvisionerStepId step = ProvisionerStepId::PrepareHermesRuntime;
  // The directory claimed for it in recovery-backups; its record lies beside it.
  std::filesystem::path location;
  // Copy of the runtime root (the location itself); nothing when there was no runtime root.
  std::optional<std::filesystem::path> runtime_backup;
  // Contents of the CLI wrapper, of the unit file; nothing when missing.
  std::optional<std::string> cli_wrapper;
  bool gateway_was_active = false;
  bool gateway_was_enabled = false;
  std::optional<std::string> unit_file;
  // Putting it back failed: it stays for a person to look at and is never put
  // back by itself, since later work may have been done over it.
  bool restore_failed = false;

  // "runtime-root-{nanos}.json" beside the location.
  std::filesystem::path record_path() const;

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
// active and then enabled, reads the unit file, and writes the record. When
// any of this fails what was made so far is removed before the error is
// returned: the copy holds the runtime's .env with its secrets.
std::expected<ManagedRuntimeRecoverySnapshot, ProvisionerError> capture_recovery_snapshot(
    const Provisioner& provisioner, ProvisionerStepId step);

// The snapshot a record describes. Io or Json when it cannot be read.
std::expected<ManagedRuntimeRecoverySnapshot, ProvisionerError> read_recovery_snapshot(
    const std::filesystem::path& record_path);

// Removes the record and flushes the directory, so that no start-up puts the
// snapshot back any more; the copy stays until it is discarded.
std::expected<void, ProvisionerError> retire_recovery_snapshot(const ManagedRuntimeRecoverySnapshot& snapshot);

// Puts the snapshot back after a failed step, appending a note after each
// action, then removes the record and the copy. Stops at the first failing
// action and returns its error; the copy and the record then stay.
std::expected<void, ProvisionerError> restore_recovery_snapshot(const Provisioner& provisioner,
                                                                const ManagedRuntimeRecoverySnapshot& snapshot,
                                                                const Pause& pause,
                                                                std::vector<std::string>& notes);

// Rewrites the record with `restore_failed` set (written again when it was
// already retired).
std::expected<void, ProvisionerError> mark_restore_failed(const ManagedRuntimeRecoverySnapshot& snapshot);

// Removes the record, then the copy, ignoring errors.
void discard_recovery_backup(const ManagedRuntimeRecoverySnapshot& snapshot);

// Removes every snapshot recorded for `step` (copies kept after a failed
// restore), ignoring errors and records that cannot be read.
void discard_recovery_backups_of_step(const ProvisionerPaths& paths, ProvisionerStepId step);

}  // namespace tovi::provisioner
