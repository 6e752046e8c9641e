#pragma once

// How fast setup tokens may be guessed. Behind the appliance's reverse proxy
// every client is 127.0.0.1, so there is one limit for the whole service:
// after kFailuresBeforeLimit wrong tokens within kFailureWindow, at most one
// token is checked per kCheckInterval, for as long as wrong tokens keep
// coming and for kFailureWindow after the last one. A request beyond that
// rate is refused without its token being checked, so a guess is never
// checked faster than the limit, whatever the answer.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace tovi::api {

class TokenAttempts {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::size_t kFailuresBeforeLimit = 10;
  static constexpr std::chrono::seconds kFailureWindow{60};
  // Two checks per second.
  static constexpr std::chrono::milliseconds kCheckInterval{500};

  explicit TokenAttempts(Now now = Clock::now) : now_(std::move(now)) {}

  // Nothing when a token may be checked now (the check then takes its turn);
  // otherwise how long to wait before asking again, in whole seconds.
  std::optional<std::chrono::seconds> refusal();
  // The outcome of a check that refusal() allowed.
  void record(bool accepted);

 private:
  struct Episode {
    Clock::time_point until;
    std::uint64_t failures = 0;
    std::uint64_t refused = 0;
  };

  // Ends the episode once its time is up; the caller logs what it returns.
  std::optional<Episode> close_if_over(Clock::time_point now);

  Now now_;
  std::mutex mutex_;
  // Wrong tokens within the window before an episode, oldest first.
  std::deque<Clock::time_point> failures_;
  std::optional<Episode> episode_;
  Clock::time_point next_check_{};
};

}  // namespace tovi::api
