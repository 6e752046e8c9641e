/*
 * Limits setup token checks for the whole service. refusal is called before each check and, during
 * an episode, hands out one turn per kCheckInterval. record takes the check's result and either
 * extends the episode or adds to the queue of recent failures that can start one. Both share state
 * under mutex_ and log only after releasing it.
 */
#include "local_api/token_attempts.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "common/logging.hpp"

namespace tovi::api {

std::optional<TokenAttempts::Episode> TokenAttempts::close_if_over(Clock::time_point now) {
  if (!episode_ || now < episode_->until) return std::nullopt;
  return std::exchange(episode_, std::nullopt);
}

std::optional<std::chrono::seconds> TokenAttempts::refusal() {
  const Clock::time_point now = now_();
  std::optional<Episode> ended;
  std::optional<std::chrono::seconds> wait;
  {
    std::lock_guard lock(mutex_);
    ended = close_if_over(now);
    // During an episode, a request before next_check_ is refused and counted; a later one takes
    // the turn and moves next_check_ 500 ms on.
    if (episode_ && now < next_check_) {
      ++episode_->refused;
      wait = std::max(std::chrono::ceil<std::chrono::seconds>(next_check_ - now), std::chrono::seconds(1));
    } else if (episode_) {
      next_check_ = now + kCheckInterval;
    }
  }
  // Noticed at the next token after it: the episode's start was logged already.
  if (ended) {
    log::info("tovi_local_api", "setup token checks are no longer limited",
              {{"failed_attempts", std::to_string(ended->failures)}, {"refused", std::to_string(ended->refused)}});
  }
  return wait;
}

void TokenAttempts::record(bool accepted) {
  if (accepted) return;
  const Clock::time_point now = now_();
  {
    std::lock_guard lock(mutex_);
    if (episode_) {
      ++episode_->failures;
      episode_->until = now + kFailureWindow;
      return;
    }
    failures_.push_back(now);
    while (now - failures_.front() >= kFailureWindow) failures_.pop_front();
    if (failures_.size() < kFailuresBeforeLimit) return;
    // The tenth wrong token within 60 s starts an episode, and those ten are counted as its
    // failures.
    episode_ = Episode{.until = now + kFailureWindow, .failures = failures_.size(), .refused = 0};
    failures_.clear();
    next_check_ = now + kCheckInterval;
  }
  // Once per episode; never the tokens presented.
  log::warn("tovi_local_api", "repeated wrong setup tokens; checking at most 2 per second until they stop",
            {{"failed_attempts", std::to_string(kFailuresBeforeLimit)},
             {"within_seconds", std::to_string(kFailureWindow.count())}});
}

}  // namespace tovi::api
