#include "local_api/service.hpp"

#include <thread>

namespace tovi::api {

LocalApiService::LocalApiService(std::filesystem::path state_path, std::filesystem::path draft_path,
                                 std::filesystem::path secret_path, std::filesystem::path progress_path,
                                 std::optional<std::string> setup_token, RecoveryConfig recovery)
    : shared_(std::make_shared<Shared>(std::move(state_path),
                                       DraftStore{std::move(draft_path), std::move(secret_path)},
                                       std::move(recovery), std::move(setup_token),
                                       std::move(progress_path))),
      setup_ui_dir_(std::make_shared<const std::optional<std::filesystem::path>>()) {}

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

void LocalApiService::spawn_background(std::function<void()> task) const {
  std::thread(std::move(task)).detach();
}

}  // namespace tovi::api
