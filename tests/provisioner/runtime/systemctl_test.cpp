/*
 * Tests the systemctl runners against a fake program that records its calls. A required command
 * fails with a message naming it on a nonzero exit, while a best-effort command returns its result
 * and status instead. A failure to start is an Io error in both forms. Each call's time limit
 * depends on whether its verb stops the unit, and the default stop limit is checked against the
 * stop timeout in the rendered gateway unit.
 */
#include "provisioner/runtime/systemctl.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "provisioner/runtime/gateway_service.hpp"

#include "support/fake_program.hpp"
#include "support/temp_dir.hpp"

namespace tovi::provisioner {
namespace {

namespace fs = std::filesystem;

class SystemctlTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // The fake program is named systemctl and lives in the test's temporary directory; bin is its
  // path as passed to the runners.
  test::FakeProgram systemctl{dir.path(), "systemctl"};
  std::string bin = systemctl.path().string();
};

TEST_F(SystemctlTest, RequiredCommandSucceedsOnZero) {
  EXPECT_TRUE(run_systemctl_command(bin, {"daemon-reload"}, "systemctl daemon-reload").has_value());
  EXPECT_EQ(systemctl.calls(), (std::vector<std::vector<std::string>>{{"daemon-reload"}}));
}

TEST_F(SystemctlTest, RequiredCommandFailureNamesTheCommand) {
  // Restart exits 5 with padded stderr. The message shows only the trimmed "Job failed." and none
  // of the stdout.
  systemctl.on("restart", 5, "ignored output", "  Job failed.\n");
  auto result = run_systemctl_command(bin, {"restart", "tovi-hermes-gateway.service"},
                                      "systemctl restart for managed Hermes gateway");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ProvisionerError::Kind::Message);
  EXPECT_EQ(result.error().display(),
            "systemctl restart for managed Hermes gateway command failed: " + bin +
                " restart tovi-hermes-gateway.service (exit code 5): Job failed.");
}

TEST_F(SystemctlTest, BestEffortIgnoresTheExitCode) {
  systemctl.on("disable", 5, "", "nope");
  // Even with exit code 5, the best-effort form returns a value whose status text records the
  // exit.
  auto result = run_best_effort_systemctl_command(bin, {"disable", "x.service"});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, "exit code 5");
}

TEST_F(SystemctlTest, StartFailureIsIoForBothForms) {
  const std::string missing = (dir / "nowhere" / "systemctl").string();
  auto required = run_systemctl_command(missing, {"stop", "x"}, "stop");
  ASSERT_FALSE(required.has_value());
  EXPECT_EQ(required.error().kind, ProvisionerError::Kind::Io);
  auto best = run_best_effort_systemctl_command(missing, {"disable", "x"});
  ASSERT_FALSE(best.has_value());
  EXPECT_EQ(best.error().kind, ProvisionerError::Kind::Io);
}

TEST(SystemctlTimeLimit, CommandsThatStopTheUnitGetTheLongerLimit) {
  using namespace std::chrono_literals;
  // The two limits are set to different values so each case shows which one was chosen.
  const SystemctlTimeLimits limits{.stopping = 7s, .other = 3s};
  struct Case {
    std::vector<std::string> args;
    std::chrono::milliseconds expected;
  };
  // The stop-type verbs are stop, restart, try-restart and reload-or-restart. A leading --no-block
  // is skipped to find the verb. Plain reload, options alone and an empty list all fall back to
  // the other limit.
  const Case cases[] = {
      {{"stop", "u.service"}, 7s},
      {{"restart", "u.service"}, 7s},
      {{"try-restart", "u.service"}, 7s},
      {{"reload-or-restart", "u.service"}, 7s},
      {{"--no-block", "restart", "u.service"}, 7s},
      {{"start", "u.service"}, 3s},
      {{"reload", "u.service"}, 3s},
      {{"is-active", "u.service"}, 3s},
      {{"daemon-reload"}, 3s},
      {{"--no-block"}, 3s},
      {{}, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(systemctl_time_limit(c.args, limits), c.expected);
  }
}

TEST(SystemctlTimeLimit, StopOutlastsTheGatewayUnitsOwnStopTimeout) {
  const std::string unit = render_managed_gateway_unit("/usr/local/bin/hermes", "/srv/hermes-agent", "/srv");
  const std::string key = "TimeoutStopSec=";
  const auto at = unit.find(key);
  ASSERT_NE(at, std::string::npos);
  // std::stoi reads the digits right after the key and stops at the end of the line.
  const std::chrono::seconds unit_stop_timeout(std::stoi(unit.substr(at + key.size())));
  const SystemctlTimeLimits defaults;
  // The stop limit must outlast the unit's own TimeoutStopSec, so that systemctl stop is not
  // killed while systemd is still waiting on the unit. The defaults are 240 s and 120 s.
  EXPECT_GT(defaults.stopping, unit_stop_timeout);
  EXPECT_EQ(defaults.stopping, std::chrono::seconds(240));
  EXPECT_EQ(defaults.other, std::chrono::seconds(120));
}

TEST_F(SystemctlTest, HungCommandIsKilledAtTheLimitOfItsVerb) {
  using namespace std::chrono_literals;
  // Stop gets 3 s, and every other verb gets 300 ms.
  const SystemctlTimeLimits limits{.stopping = 3s, .other = 300ms};
  // Each leaves a child behind that outlives the limit; the whole group goes.
  const auto survived = [&](const std::string& verb) { return dir / (verb + ".survived"); };
  for (const std::string verb : {"stop", "start", "disable"}) {
    // Each script runs for 1.2 s and leaves a subshell that touches a marker at 1 s. Stop finishes
    // within its 3 s limit, while start and disable pass their 300 ms limit.
    systemctl.script(verb, "(sleep 1; touch '" + survived(verb).string() + "') & sleep 1.2");
  }

  // Within the stop limit: "stop" may take as long as systemd needs.
  EXPECT_TRUE(run_systemctl_command(bin, {"stop", "x.service"}, "systemctl stop", limits).has_value());

  auto required = run_systemctl_command(bin, {"start", "x.service"}, "systemctl start for managed Hermes gateway",
                                        limits);
  ASSERT_FALSE(required.has_value());
  EXPECT_EQ(required.error(),
            ProvisionerError::message("systemctl start for managed Hermes gateway command failed: " + bin +
                                      " start x.service (timed out after 300 ms, signal: 9 (SIGKILL))"));

  // The best-effort form reports the timeout in its result with timed_out set, rather than as an
  // error.
  auto best = run_best_effort_systemctl_command(bin, {"disable", "x.service"}, limits);
  ASSERT_TRUE(best.has_value());
  EXPECT_TRUE(best->timed_out);
  EXPECT_FALSE(best->success);
  EXPECT_EQ(best->status, "timed out after 300 ms, signal: 9 (SIGKILL)");

  // The 1.5 s wait passes the 1 s marker time. Stop's child ran to the end and left its marker,
  // while the killed commands' children left none.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(fs::exists(survived("stop")));
  EXPECT_FALSE(fs::exists(survived("start")));
  EXPECT_FALSE(fs::exists(survived("disable")));
}

}  // namespace
}  // namespace tovi::provisioner
