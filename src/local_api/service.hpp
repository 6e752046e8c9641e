#pragma once

// The one state object of the service: built once, copied cheaply into every
// handler and background task; all copies share the same progress record.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "local_api/setup/draft_store.hpp"
#include "local_api/install/progress.hpp"
#include "local_api/recovery_config.hpp"
#include "local_api/token_attempts.hpp"
#include "provisioner/pause.hpp"

namespace tovi::provisioner {
struct Provisioner;
}

namespace tovi::api {

// Where provisioning keeps its files (under the appliance root) when the
// progress path has no directory.
inline constexpr std::string_view kDefaultSetupRoot = "/var/lib/tovi-hermes/setup";

class LocalApiService {
 public:
  LocalApiService(std::filesystem::path state_path, std::filesystem::path draft_path,
                  std::filesystem::path secret_path, std::filesystem::path progress_path,
                  std::optional<std::string> setup_token, RecoveryConfig recovery = RecoveryConfig());

  // The same service with its static interface directory replaced (or cleared).
  LocalApiService with_setup_ui_dir(std::optional<std::filesystem::path> dir) const;
  // The same service with another keep-alive interval for event streams.
  LocalApiService with_keep_alive_interval(std::chrono::milliseconds interval) const;
  // The same service with another wait between the service checks of provisioning.
  LocalApiService with_provisioning_pause(provisioner::Pause pause) const;
  // The same service with a fresh limit on token guessing that reads this clock.
  LocalApiService with_token_attempts_clock(TokenAttempts::Now now) const;

  const std::filesystem::path& state_path() const { return shared_->state_path; }
  const DraftStore& draft_store() const { return shared_->draft_store; }
  const std::filesystem::path& progress_path() const { return shared_->progress.path(); }
  const RecoveryConfig& recovery() const { return shared_->recovery; }
  const std::optional<std::string>& setup_token() const { return shared_->setup_token; }
  // The one limit on guessing the setup token, shared by every copy.
  TokenAttempts& token_attempts() const { return *token_attempts_; }
  const std::optional<std::filesystem::path>& setup_ui_dir() const { return *setup_ui_dir_; }
  std::chrono::milliseconds keep_alive_interval() const { return keep_alive_interval_; }
  const provisioner::Pause& provisioning_pause() const { return *provisioning_pause_; }

  // The directory of the progress file, which is also the setup root of provisioning.
  std::filesystem::path setup_root() const;
  // A provisioner for the setup root, with the environment read now, its
  // defaults under the appliance root of the recovery configuration, and the
  // machine identity files of that configuration.
  provisioner::Provisioner provisioner() const;

  InstallProgress current_install_progress() const { return shared_->progress.current(); }
  InstallProgress set_install_progress(InstallProgress progress) const {
    return shared_->progress.set(std::move(progress));
  }
  // As set_install_progress, and says whether the record reached its file.
  std::expected<void, common::StorageError> set_install_progress_persisted(InstallProgress progress) const {
    return shared_->progress.set_persisted(std::move(progress));
  }
  std::shared_ptr<const PublishedProgress> published_install_progress() const {
    return shared_->progress.published();
  }
  WatchChannel<std::shared_ptr<const PublishedProgress>>& progress_channel() const {
    return shared_->progress.channel();
  }

  // Held while a caller checks the progress record and then queues work, so
  // two simultaneous starts cannot both see "nothing running".
  std::unique_lock<std::mutex> admit() const { return std::unique_lock(shared_->admission); }

  // Marks a provisioning run or recovery action as active from its admission
  // until its last progress record is written. A progress record rewritten
  // meanwhile (a saved draft says "idle") does not end it. Clears the mark
  // when released or destroyed, on every path.
  class WorkToken {
   public:
    WorkToken() = default;
    WorkToken(WorkToken&& other) noexcept : flag_(std::move(other.flag_)) {}
    WorkToken& operator=(WorkToken&& other) noexcept;
    WorkToken(const WorkToken&) = delete;
    WorkToken& operator=(const WorkToken&) = delete;
    ~WorkToken() { release(); }

    void release() noexcept;

   private:
    friend class LocalApiService;
    explicit WorkToken(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    std::shared_ptr<std::atomic<bool>> flag_;
  };

  bool work_active() const { return shared_->work_active->load(); }
  // Call with admit() held, after checking the progress record. Nothing when
  // other work is still active.
  std::optional<WorkToken> begin_work(const std::unique_lock<std::mutex>& admission) const;

 private:
  struct Shared {
    Shared(std::filesystem::path state, DraftStore drafts, RecoveryConfig rec,
           std::optional<std::string> token, std::filesystem::path progress_path)
        : state_path(std::move(state)),
          draft_store(std::move(drafts)),
          recovery(std::move(rec)),
          setup_token(std::move(token)),
          progress(std::move(progress_path)) {}

    std::filesystem::path state_path;
    DraftStore draft_store;
    RecoveryConfig recovery;
    std::optional<std::string> setup_token;
    ProgressStore progress;
    std::mutex admission;
    std::shared_ptr<std::atomic<bool>> work_active = std::make_shared<std::atomic<bool>>(false);
  };

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const std::optional<std::filesystem::path>> setup_ui_dir_;
  std::chrono::milliseconds keep_alive_interval_{std::chrono::seconds(15)};
  std::shared_ptr<const provisioner::Pause> provisioning_pause_ =
      std::make_shared<const provisioner::Pause>(provisioner::sleep_pause);
  std::shared_ptr<TokenAttempts> token_attempts_ = std::make_shared<TokenAttempts>();
};

}  // namespace tovi::api
