// The limit on guessing the setup token, on a clock the test moves.

#include "local_api/token_attempts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using tovi::api::TokenAttempts;
using Time = TokenAttempts::Clock::time_point;

const Time kStart = Time{} + 1000h;

// The limit on a clock that stands where the last presented token put it.
struct Attempts {
  Time now{};
  TokenAttempts limit{[this] { return now; }};
};

// One token presented at `at`: "checked" or "refused N s".
std::string present(Attempts& attempts, Time at, bool right) {
  attempts.now = at;
  if (const auto wait = attempts.limit.refusal()) return "refused " + std::to_string(wait->count()) + " s";
  attempts.limit.record(right);
  return "checked";
}

TEST(TokenAttempts, TenWrongTokensWithinAMinuteLimitChecksToTwoPerSecond) {
  tovi::test::LogCapture logs;
  Attempts attempts;
  // Nine wrong in a burst and one more a little under a minute after the
  // first: every one of them is checked.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(present(attempts, kStart, false), "checked");
  EXPECT_EQ(present(attempts, kStart + 59s, false), "checked");
  const Time limited = kStart + 59s;

  struct Step {
    std::chrono::milliseconds after;  // since the tenth wrong token
    bool right;
    std::string outcome;
  };
  const std::vector<Step> steps{
      {0ms, true, "refused 1 s"},
      {499ms, true, "refused 1 s"},
      // A right token within the rate gets through.
      {500ms, true, "checked"},
      {700ms, false, "refused 1 s"},
      {1000ms, false, "checked"},
      {1000ms, false, "refused 1 s"},
      {1499ms, false, "refused 1 s"},
      {1500ms, false, "checked"},
      // Until a minute after the last wrong token.
      {61499ms, true, "checked"},
      {61499ms, true, "refused 1 s"},
      {61500ms, true, "checked"},
      {61500ms, false, "checked"},
      {61500ms, true, "checked"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.after.count());
    EXPECT_EQ(present(attempts, limited + step.after, step.right), step.outcome);
  }

  const std::string text = logs.text();
  EXPECT_EQ(logs.lines().size(), 2u) << text;
  EXPECT_NE(text.find("repeated wrong setup tokens; checking at most 2 per second until they stop "
                      "failed_attempts=10 within_seconds=60"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("setup token checks are no longer limited failed_attempts=12 refused=6"), std::string::npos)
      << text;
}

TEST(TokenAttempts, WrongTokensSpreadOverMoreThanAMinuteAreNeverLimited) {
  Attempts attempts;
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    const Time at = kStart + std::chrono::seconds(7 * i);
    EXPECT_EQ(present(attempts, at, false), "checked");
    EXPECT_EQ(present(attempts, at, true), "checked");
  }
}

TEST(TokenAttempts, ALaterRunOfWrongTokensStartsAFreshEpisode) {
  tovi::test::LogCapture logs;
  Attempts attempts;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(present(attempts, kStart, false), "checked");
  EXPECT_EQ(present(attempts, kStart, false), "refused 1 s");
  // Over: the wrong tokens before it do not count again.
  const Time later = kStart + 120s;
  for (int i = 0; i < 9; ++i) EXPECT_EQ(present(attempts, later, false), "checked");
  EXPECT_EQ(present(attempts, later, true), "checked");
  EXPECT_EQ(present(attempts, later, false), "checked");
  EXPECT_EQ(present(attempts, later, true), "refused 1 s");
  EXPECT_EQ(logs.lines().size(), 3u) << logs.text();
}

}  // namespace
