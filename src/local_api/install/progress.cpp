/*
 * Keeps the install progress record in memory, in a file and on a watch channel.
 * load_install_progress supplies the starting record, PublishedProgress::of encodes a record once
 * into its compact JSON and its event-stream frame, and ProgressStore holds the current encoded
 * record. Every write goes through set_persisted under the writer mutex. It swaps the pointer
 * under the reader-writer lock, saves the file, and then publishes to the channel, so one write
 * finishes everywhere before the next begins.
 */
#include "local_api/install/progress.hpp"

#include <mutex>

#include "common/clock.hpp"
#include "common/json_files.hpp"
#include "common/logging.hpp"

namespace tovi::api {

using json::Json;

InstallProgress InstallProgress::initial() {
  return {InstallState::Idle, "waiting-for-configuration", "Setup draft has not been submitted yet.",
          common::now_unix_seconds()};
}

void to_json(Json& j, const InstallProgress& p) {
  j = Json::object();
  j["state"] = json::wire_name(p.state);
  j["step"] = p.step;
  j["detail"] = p.detail;
  j["updated_at_unix"] = p.updated_at_unix;
}

std::string to_compact_json(const InstallProgress& p) { return json::to_compact(Json(p)); }

InstallProgress load_install_progress(const std::filesystem::path& path) {
  auto loaded = common::load_json<InstallProgress>(path);
  // Both a failed load and an empty result fall back to the idle initial record.
  if (!loaded || !*loaded) return InstallProgress::initial();
  InstallProgress progress = std::move(**loaded);
  // A draft save leaves nothing running; only a real run survives a restart.
  if (progress.state == InstallState::Queued && progress.step == "draft-saved") {
    progress.state = InstallState::Idle;
  }
  return progress;
}

std::shared_ptr<const PublishedProgress> PublishedProgress::of(InstallProgress record) {
  std::string json = to_compact_json(record);
  // The frame is an event line, then a data line carrying the compact JSON, then a blank line that
  // ends the event.
  std::string event = "event: install-progress\ndata: " + json + "\n\n";
  return std::make_shared<const PublishedProgress>(
      PublishedProgress{.record = std::move(record), .json = std::move(json), .event = std::move(event)});
}

ProgressStore::ProgressStore(std::filesystem::path path)
    : path_(std::move(path)), current_(PublishedProgress::of(load_install_progress(path_))), channel_(current_) {}

std::shared_ptr<const PublishedProgress> ProgressStore::published() const {
  std::shared_lock lock(mutex_);
  return current_;
}

InstallProgress ProgressStore::set(InstallProgress progress) {
  (void)set_persisted(progress);
  return progress;
}

std::expected<void, common::StorageError> ProgressStore::set_persisted(InstallProgress progress) {
  std::lock_guard turn(writer_);
  auto published = PublishedProgress::of(std::move(progress));
  {
    // The exclusive lock covers only the pointer swap, so readers never wait on the file write.
    std::unique_lock lock(mutex_);
    current_ = published;
  }
  auto saved = common::save_json(path_, published->record);
  if (!saved) {
    log::warn("tovi_local_api", "failed to persist install progress",
              {{"error", saved.error().text}, {"path", path_.string()}});
  }
  // Subscribers get the new record even when the file write failed.
  channel_.publish(std::move(published));
  return saved;
}

}  // namespace tovi::api

namespace tovi::json {

tovi::api::InstallProgress Decoder<tovi::api::InstallProgress>::decode(const Node& n) {
  const auto o = n.object();
  return tovi::api::InstallProgress{
      .state = o.required<tovi::api::InstallState>("state"),
      .step = o.required<std::string>("step"),
      .detail = o.required<std::string>("detail"),
      .updated_at_unix = o.required<std::uint64_t>("updated_at_unix"),
  };
}

}  // namespace tovi::json
