#include "provisioner/interrupted_steps.hpp"

#include <charconv>
#include <cstdint>
#include <map>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "provisioner/provisioner.hpp"
#include "provisioner/recovery_snapshot.hpp"
#include "provisioner/runtime/runtime.hpp"

namespace tovi::provisioner {

namespace fs = std::filesystem;

namespace {

// What the JSON writer leaves behind when cut off before its rename.
constexpr std::string_view kRecordTempSuffix = ".json.tmp";

// The number of "runtime-root-{nanos}{suffix}"; nothing for any other name.
std::optional<std::uint64_t> snapshot_number(std::string_view name, std::string_view suffix) {
  if (!name.starts_with(kRuntimeBackupPrefix) || !name.ends_with(suffix)) return std::nullopt;
  name.remove_prefix(kRuntimeBackupPrefix.size());
  name.remove_suffix(suffix.size());
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (name.empty() || ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return number;
}

void recover(const Provisioner& provisioner, const Pause& pause, InterruptedStepRecovery& result,
             std::optional<ManagedRuntimeRecoverySnapshot>& restoring) {
  std::error_code ec;
  fs::directory_iterator it(provisioner.paths.recovery_backups_dir(), ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) result.failure = ProvisionerError::io(ec).display();
    return;
  }
  // By number, which is the time the snapshot was taken.
  std::map<std::uint64_t, fs::path> records;
  std::map<std::uint64_t, fs::path> locations;
  std::vector<fs::path> temps;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (const auto n = snapshot_number(name, kSnapshotRecordSuffix)) {
      records.emplace(*n, path);
    } else if (snapshot_number(name, kRecordTempSuffix)) {
      temps.push_back(path);
    } else if (const auto n = snapshot_number(name, "")) {
      locations.emplace(*n, path);
    }
  }
  // Acting on half a listing could take a complete snapshot's copy for an incomplete one.
  if (ec) {
    result.failure = ProvisionerError::io(ec).display();
    return;
  }
  for (const auto& temp : temps) fs::remove(temp, ec);

  std::vector<ManagedRuntimeRecoverySnapshot> pending;
  for (const auto& [number, record] : records) {
    locations.erase(number);
    auto snapshot = read_recovery_snapshot(record);
    if (!snapshot) {
      // Without its record nothing can be put back, and the copy may be the only one left.
      result.notes.push_back(fmt::format("Kept recovery snapshot '{}' because its record cannot be read: {}",
                                         path_display(record), snapshot.error().display()));
      continue;
    }
    // Kept for a person after an earlier failed restore; later work may lie over it.
    if (snapshot->restore_failed) continue;
    pending.push_back(std::move(*snapshot));
  }

  // Cut off while being made (the step had not started) or while being removed.
  for (const auto& [number, location] : locations) {
    fs::remove_all(location, ec);
    if (ec) {
      result.notes.push_back(fmt::format("Could not remove incomplete recovery copy '{}': {}", path_display(location),
                                         ProvisionerError::io(ec).display()));
    } else {
      result.notes.push_back(fmt::format("Removed incomplete recovery copy '{}'.", path_display(location)));
    }
  }

  if (pending.empty()) return;
  // Only one step runs at a time, so only the newest can be the one that was cut off.
  ManagedRuntimeRecoverySnapshot newest = std::move(pending.back());
  pending.pop_back();
  for (const auto& older : pending) {
    discard_recovery_backup(older);
    result.notes.push_back(
        fmt::format("Removed older recovery snapshot '{}' of step '{}': only the newest one is put back.",
                    path_display(older.location), checkpoint_key(older.step)));
  }

  result.step = newest.step;
  restoring = std::move(newest);
  if (auto restored = restore_recovery_snapshot(provisioner, *restoring, pause, result.notes); !restored) {
    result.failure = restored.error().display();
    if (restoring->runtime_backup && fs::exists(*restoring->runtime_backup, ec)) {
      result.kept_backup = restoring->runtime_backup;
    }
    if (auto marked = mark_restore_failed(*restoring); !marked) {
      result.notes.push_back(fmt::format("Could not mark recovery snapshot '{}' as not restored: {}",
                                         path_display(restoring->location), marked.error().display()));
    }
  }
  restoring.reset();
}

}  // namespace

InterruptedStepRecovery recover_interrupted_steps(const Provisioner& provisioner, const Pause& pause) {
  InterruptedStepRecovery result;
  std::optional<ManagedRuntimeRecoverySnapshot> restoring;
  try {
    recover(provisioner, pause, result, restoring);
  } catch (...) {
    // The exception's text is not shown: it may come from anywhere, a secret included.
    result.failure = "the restore stopped on an unexpected error";
    if (restoring) {
      result.kept_backup = restoring->runtime_backup;
      try {
        (void)mark_restore_failed(*restoring);
      } catch (...) {
      }
    }
  }
  return result;
}

}  // namespace tovi::provisioner
