/*
 * LocalApiService is a value handle whose state lives in a shared Shared object, so every copy
 * sees the same draft store, progress, and work flag. The with_* methods return a copy in which
 * one setting is replaced and leave the original unchanged. begin_work, called while holding the
 * admission mutex, turns on the shared work flag, and the WorkToken it returns turns it off again.
 */
#include "local_api/service.hpp"

#include <cassert>
#include <utility>

#include "common/logging.hpp"
#include "provisioner/provisioner.hpp"

namespace tovi::api {

// The setup UI directory starts empty; with_setup_ui_dir supplies it.
LocalApiService::LocalApiService(std::filesystem::path state_path, std::filesystem::path draft_path,
                                 std::filesystem::path secret_path, std::filesystem::path progress_path,
                                 std::optional<std::string> setup_token, RecoveryConfig recovery)
    : shared_(std::make_shared<Shared>(std::move(state_path),
                                       DraftStore{std::move(draft_path), std::move(secret_path)},
                                       std::move(recovery), std::move(setup_token),
                                       std::move(progress_path))),
      setup_ui_dir_(std::make_shared<const std::optional<std::filesystem::path>>()) {
  // A draft save or removal cut short by a crash is settled before anyone reads.
  // Failing here does not stop the service: every save and removal tries again.
  if (auto recovered = shared_->draft_store.recover(); !recovered) {
    log::warn("tovi_local_api", "could not settle an interrupted setup draft change",
              {{"error", recovered.error().message}});
  }
}

// The copy keeps the shared state but gets its own directory pointer, so the original's setting
// stays as it was.
LocalApiService LocalApiService::with_setup_ui_dir(std::optional<std::filesystem::path> dir) const {
  LocalApiService copy = *this;
  copy.setup_ui_dir_ = std::make_shared<const std::optional<std::filesystem::path>>(std::move(dir));
  return copy;
}

LocalApiService LocalApiService::with_keep_alive_interval(std::chrono::milliseconds interval) const {
  LocalApiService copy = *this;
  copy.keep_alive_interval_ = interval;
  return copy;
}

LocalApiService LocalApiService::with_provisioning_pause(provisioner::Pause pause) const {
  LocalApiService copy = *this;
  copy.provisioning_pause_ = std::make_shared<const provisioner::Pause>(std::move(pause));
  return copy;
}

// The copy gets a fresh attempt record with the given clock, not shared with the original.
LocalApiService LocalApiService::with_token_attempts_clock(TokenAttempts::Now now) const {
  LocalApiService copy = *this;
  copy.token_attempts_ = std::make_shared<TokenAttempts>(std::move(now));
  return copy;
}

// This is the directory of the progress file; a bare file name such as "progress.json" has no
// parent, so the default setup root under the appliance root is used.
std::filesystem::path LocalApiService::setup_root() const {
  const std::filesystem::path parent = progress_path().parent_path();
  return parent.empty() ? recovery().root.path(kDefaultSetupRoot) : parent;
}

provisioner::Provisioner LocalApiService::provisioner() const {
  provisioner::Provisioner p = provisioner::Provisioner::from_setup_root(setup_root(), recovery().root);
  // The machine identity paths come from the recovery config, so they follow it under a test root.
  p.paths.machine_id_path = recovery().machine_id_path;
  p.paths.dbus_machine_id_path = recovery().dbus_machine_id_path;
  return p;
}

LocalApiService::WorkToken& LocalApiService::WorkToken::operator=(WorkToken&& other) noexcept {
  if (this != &other) {
    // A token that is overwritten clears the flag it held before taking the other one;
    // self-assignment is skipped so a token never clears its own mark.
    release();
    flag_ = std::move(other.flag_);
  }
  return *this;
}

void LocalApiService::WorkToken::release() noexcept {
  // The pointer is emptied first, so a second release, or release after a move, does nothing.
  if (flag_) std::exchange(flag_, nullptr)->store(false);
}

std::optional<LocalApiService::WorkToken> LocalApiService::begin_work(
    [[maybe_unused]] const std::unique_lock<std::mutex>& admission) const {
  // Only checked in debug builds: the caller must hold this service's admission mutex.
  assert(admission.owns_lock() && admission.mutex() == &shared_->admission);
  bool expected = false;
  // Changes the flag only from false to true; a second request, or one made while a run is active,
  // finds it true and gets nullopt.
  if (!shared_->work_active->compare_exchange_strong(expected, true)) return std::nullopt;
  return WorkToken(shared_->work_active);
}

}  // namespace tovi::api
