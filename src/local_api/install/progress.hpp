#pragma once

// The install progress record: what setup is doing right now. Held in memory,
// mirrored to a file, and published to event-stream subscribers.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_files.hpp"
#include "local_api/http/http_types.hpp"
#include "local_api/install/watch_channel.hpp"

namespace tovi::api {

enum class InstallState { Idle, Queued, Running, Blocked, Completed, Failed };

struct InstallProgress {
  InstallState state = InstallState::Idle;
  std::string step;
  std::string detail;
  std::uint64_t updated_at_unix = 0;

  // "idle" / "waiting-for-configuration", stamped now.
  static InstallProgress initial();
  bool operator==(const InstallProgress&) const = default;
};

// Queued or running: a run or recovery action holds the device.
inline bool in_progress(InstallState state) { return state == InstallState::Queued || state == InstallState::Running; }

void to_json(json::Json& j, const InstallProgress& p);
std::string to_compact_json(const InstallProgress& p);

// The record to start with: the file's record, or the initial one when the
// file is missing or unusable. A saved draft that was only queued is idle again.
InstallProgress load_install_progress(const std::filesystem::path& path);

// A record as it goes out, serialised once when it is set: every reader
// and every event stream shares these bytes instead of encoding its own.
struct PublishedProgress {
  InstallProgress record;
  std::string json;   // compact JSON, the body of GET progress
  std::string event;  // "event: install-progress\ndata: {...}\n\n"

  static std::shared_ptr<const PublishedProgress> of(InstallProgress record);
};

// The current record behind a reader-writer lock, its file and its channel.
class ProgressStore {
 public:
  explicit ProgressStore(std::filesystem::path path);

  InstallProgress current() const { return published()->record; }
  std::shared_ptr<const PublishedProgress> published() const;
  // Replaces the record, writes the file (a failure is only logged) and
  // wakes every subscriber. Callers stamp the record themselves.
  InstallProgress set(InstallProgress progress);
  // As set(), and says whether the file was written.
  std::expected<void, common::StorageError> set_persisted(InstallProgress progress);

  const std::filesystem::path& path() const { return path_; }
  WatchChannel<std::shared_ptr<const PublishedProgress>>& channel() { return channel_; }

 private:
  std::filesystem::path path_;
  // Writers take turns so the file, the record and the channel end on the
  // same value and two writes never share the temporary file. Readers only
  // ever wait for the copy under `mutex_`.
  std::mutex writer_;
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const PublishedProgress> current_;
  WatchChannel<std::shared_ptr<const PublishedProgress>> channel_;
};

}  // namespace tovi::api

template <>
struct tovi::json::EnumNames<tovi::api::InstallState> {
  static constexpr std::array<std::string_view, 6> names{"idle",      "queued", "running",
                                                         "blocked",   "completed", "failed"};
};

template <>
struct tovi::json::Decoder<tovi::api::InstallProgress> {
  static tovi::api::InstallProgress decode(const Node& n);
};
