// Restarting one unit of the troubleshooting table: only the six units, only
// with write access, never while a provisioning run or a recovery action is
// queued or running; this service's own restart is left to systemd a few
// seconds later so that the answer still reaches the browser.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/logging.hpp"
#include "local_api/install/progress.hpp"
#include "../recovery/recovery_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace tovi::test;
using namespace tovi::api;
using tovi::json::Json;
namespace fs = std::filesystem;

// This is the endpoint every restart test posts to.
constexpr std::string_view kRestartPath = "/api/v1/troubleshooting/restart-service";
// The one unit that is restarted through a delayed systemd-run job rather than directly.
constexpr std::string_view kLocalApi = "tovi-hermes-local-api.service";

// Builds the request body {"unit": <unit>} that the endpoint expects.
std::string restart_body(std::string_view unit) {
  Json body = Json::object();
  body["unit"] = unit;
  return body.dump();
}

// Builds the {"error": <message>} shape that failed requests are compared against.
std::string error_body(std::string_view message) {
  Json body = Json::object();
  body["error"] = message;
  return body.dump();
}

// The message returned for units without a message of their own; the BLE and local API units have
// their own text.
std::string generic_message(std::string_view label) {
  return "Restart requested for " + std::string(label) +
         ". Give the device a moment to settle, then refresh diagnostics.";
}

// Rebuilds a command line the way the error text prints it: the program, then each argument after
// a single space.
std::string joined(const std::string& program, const Args& args) {
  std::string out = program;
  for (const auto& a : args) out += " " + a;
  return out;
}

// The recovery fixture with a fake systemd-run next to the fake systemctl.
struct RestartFixture : RecoveryFixture {
  // The adjust hook runs on the recovery config. It points systemd-run at a path beside the fake
  // systemctl and sets the restart command limit, which defaults to 10 s.
  explicit RestartFixture(std::chrono::milliseconds command_limit = 10s)
      : RecoveryFixture({.adjust =
                             [command_limit](RecoveryConfig& r) {
                               r.systemd_run_program =
                                   (fs::path(r.systemctl_program).parent_path() / "systemd-run").string();
                               r.restart_command_limit = command_limit;
                             }}),
        systemd_run(make_fake_systemd_run(server.bin_dir())) {}

  ClientResponse restart(std::string_view unit) const { return post(kRestartPath, restart_body(unit)); }
  std::string systemctl_path() const { return config().systemctl_program; }

  // This member is declared after the base, so it is built only once the server, and its bin dir,
  // exist.
  FakeProgram systemd_run;
};

// Every unit except the local API one gets reset-failed followed by a non-blocking restart,
// answered with 202.
TEST(TroubleshootingRestart, AsksSystemdToRestartTheUnitWithoutWaiting) {
  struct Case {
    std::string_view unit;
    std::string message;
  };
  const Case cases[] = {
      {"tovi-hermes-ble.service",
       "Restart requested for BLE onboarding. The Pi will resume advertising after the service settles while this "
       "browser session stays on the current LAN path."},
      {"tovi-hermes-daemon.service", generic_message("Runtime health daemon")},
      {"tovi-hermes-gateway.service", generic_message("Hermes gateway")},
      {"nginx.service", generic_message("Nginx")},
      {"avahi-daemon.service", generic_message("Local discovery")},
  };
  RestartFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    // Only the calls made after this count belong to the current case, since the fixture is shared
    // across the loop.
    const auto before = f.systemctl->calls().size();
    const auto r = f.restart(c.unit);
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(r.body, accepted_body(c.message));
    const auto calls = f.systemctl->calls();
    EXPECT_EQ(Calls(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
              (Calls{{"reset-failed", std::string(c.unit)}, {"--no-block", "restart", std::string(c.unit)}}));
    // Waiting for idle before the next case keeps it from being refused as busy.
    f.wait_until_idle();
  }
  EXPECT_TRUE(f.systemd_run.calls().empty());
}

// For the local API unit, the restart is handed to a transient systemd unit that fires after 3 s,
// so the 202 answer goes out first.
TEST(TroubleshootingRestart, ThisServiceIsRestartedBySystemdAfterTheAnswer) {
  RestartFixture f;
  const auto before = tovi::common::now_unix_seconds();
  const auto r = f.restart(kLocalApi);
  const auto after = tovi::common::now_unix_seconds();
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, accepted_body("Restart requested for Local setup API. The page may briefly lose contact while the "
                                  "delayed reconnect handoff completes."));

  const auto calls = f.systemd_run.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 10u);
  const std::string& transient = calls[0][1];
  const std::string prefix = "tovi-hermes-local-api-delayed-restart-";
  ASSERT_TRUE(transient.starts_with(prefix)) << transient;
  // The transient unit's suffix is the unix time of the request, so it must fall between the two
  // clock readings taken around the post.
  const auto seconds = std::stoull(transient.substr(prefix.size()));
  // Converting the number back must reproduce the name exactly, which rejects leading zeros and
  // trailing text.
  EXPECT_EQ(transient, prefix + std::to_string(seconds));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_EQ(calls[0], (Args{"--unit", transient, "--collect", "--service-type=oneshot", "--on-active", "3s",
                            f.systemctl_path(), "--no-block", "restart", std::string(kLocalApi)}));
  // Only the failure state is cleared directly; the restart itself is systemd's.
  EXPECT_EQ(f.systemctl->calls(), (Calls{{"reset-failed", std::string(kLocalApi)}}));
}

// When reset-failed fails, the restart still runs and the answer is still 202. The failure appears
// only as a single warning in the log.
TEST(TroubleshootingRestart, AFailedResetOfTheFailureStateOnlyWarns) {
  RestartFixture f;
  f.systemctl->on("reset-failed", 1, "", "Unit nginx.service not loaded.");
  LogCapture logs;
  const auto r = f.restart("nginx.service");
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, accepted_body(generic_message("Nginx")));
  EXPECT_EQ(f.systemctl->calls_with("--no-block"), (Calls{{"--no-block", "restart", "nginx.service"}}));

  std::vector<std::string> warnings;
  for (const auto& line : logs.lines()) {
    if (line.contains("best-effort recovery command failed")) warnings.push_back(line);
  }
  // The warning's error field names the full command line and its exit status.
  const std::string error = "command failed: " + f.systemctl_path() + " reset-failed nginx.service (exit status: 1)";
  EXPECT_EQ(warnings, (std::vector<std::string>{tovi::log::format_event(
                          tovi::log::Level::Warn, "tovi_local_api", "best-effort recovery command failed",
                          {{"error", error}})}))
      << logs.text();
}

// A failing restart command answers 500 with a body naming both the unit and the exact command.
TEST(TroubleshootingRestart, FailedCommandsNameTheUnitAndTheCommand) {
  RestartFixture f;
  f.systemctl->on("--no-block", 5, "", "Job for nginx.service failed.");
  auto r = f.restart("nginx.service");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, error_body("failed to restart nginx.service: command failed: " + f.systemctl_path() +
                               " --no-block restart nginx.service (exit status: 5)"));
  // The fixture waits for idle here so the next request is not refused as busy.
  f.wait_until_idle();

  f.systemd_run.on("--unit", 1, "", "Failed to start transient service unit: Unit already exists.");
  r = f.restart(kLocalApi);
  EXPECT_EQ(r.status, 500);
  // The transient unit name depends on the clock, so the expected command line is rebuilt from the
  // call the fake recorded.
  const auto calls = f.systemd_run.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(r.body, error_body("failed to schedule delayed restart for tovi-hermes-local-api.service: "
                               "command failed: " +
                               joined(f.systemd_run.path().string(), calls[0]) + " (exit status: 1)"));
}

// With a 300 ms limit, exec replaces the shell with the sleep. The restart times out, and the
// error ends with "(timed out after 300 ms)" instead of an exit status.
TEST(TroubleshootingRestart, ACommandThatNeverEndsIsStoppedAtTheLimit) {
  RestartFixture f(300ms);
  f.systemctl->program().script("--no-block", "exec sleep 20");
  auto r = f.restart("nginx.service");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, error_body("failed to restart nginx.service: command failed: " + f.systemctl_path() +
                               " --no-block restart nginx.service (timed out after 300 ms)"));

  // The failed restart holds nothing back.
  f.wait_until_idle();
  // The script is replaced with one that succeeds, so the next request shows whether the timed-out
  // one left anything blocking.
  f.systemctl->program().script("--no-block", "exit 0");
  r = f.restart("avahi-daemon.service");
  EXPECT_EQ(r.status, 202) << r.body;
}

TEST(TroubleshootingRestart, RestartsInARowEachAnswerForThemselves) {
  // A failed restart leaves nothing behind that answers for the next one.
  RestartFixture f;
  // The expected statuses show only the second non-blocking restart failing. The fourth request,
  // nginx again, succeeds, so the failure is not tied to a unit.
  f.systemctl->program().on_call("--no-block", 2, 1, "", "Job failed.");
  const std::string_view units[] = {"nginx.service", "avahi-daemon.service", "tovi-hermes-gateway.service",
                                    "nginx.service", "tovi-hermes-daemon.service"};
  std::vector<int> statuses;
  for (const auto unit : units) statuses.push_back(f.restart(unit).status);
  EXPECT_EQ(statuses, (std::vector<int>{202, 500, 202, 202, 202}));
}

TEST(TroubleshootingRestart, RefusedRequestsRunNothing) {
  struct Case {
    std::string name;
    std::optional<std::string> body;  // sent as JSON; none: no body and no content type
    HeaderList headers;
    std::vector<int> statuses;  // any of these
    std::optional<std::string> answer;
  };
  // Units outside the table, including other case or padding, get 400 with the unit echoed. A body
  // without "unit" gets 422, a missing write header gets 401, and no body at all gets 415 or 400.
  const Case cases[] = {
      {"unit outside the table", restart_body("ssh.service"), write_headers(), {400},
       error_body("unsupported troubleshooting service unit: ssh.service")},
      {"other letter case", restart_body("NGINX.SERVICE"), write_headers(), {400},
       error_body("unsupported troubleshooting service unit: NGINX.SERVICE")},
      {"leading space", restart_body(" nginx.service"), write_headers(), {400},
       error_body("unsupported troubleshooting service unit:  nginx.service")},
      {"no unit", R"({"service":"nginx.service"})", write_headers(), {422}, std::nullopt},
      {"no write header", restart_body("nginx.service"), {}, {401}, std::nullopt},
      // The body is refused (for its type, or as unreadable) before access is checked.
      {"no write header and no body", std::nullopt, {}, {415, 400}, std::nullopt},
  };
  RestartFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a body, the request is sent as JSON; without one, a bare request is sent with no
    // content type.
    const auto r = c.body ? f.server.client().send_json("POST", kRestartPath, *c.body, c.headers)
                          : f.server.client().request("POST", kRestartPath, c.headers);
    EXPECT_TRUE(std::ranges::find(c.statuses, r.status) != c.statuses.end()) << r.status << " " << r.body;
    if (c.answer) {
      EXPECT_EQ(r.body, *c.answer);
    }
  }
  // No refusal may reach systemctl or systemd-run.
  EXPECT_TRUE(f.systemctl->calls().empty());
  EXPECT_TRUE(f.systemd_run.calls().empty());
}

TEST(TroubleshootingRestart, RefusedWhileARunOrActionIsQueuedOrRunning) {
  RestartFixture f;
  // Both a queued and a running install refuse restarts, for ordinary units and for the local API
  // unit alike, with 409 and the shared unavailable body.
  for (const auto state : {InstallState::Queued, InstallState::Running}) {
    SCOPED_TRACE(tovi::json::wire_name(state));
    f.server.service().set_install_progress({state, "recovery-action", "working", 1});
    for (const std::string_view unit : {std::string_view("nginx.service"), kLocalApi}) {
      const auto r = f.restart(unit);
      EXPECT_EQ(r.status, 409);
      EXPECT_EQ(r.body, kUnavailableBody);
    }
  }
  EXPECT_TRUE(f.systemctl->calls().empty());
  EXPECT_TRUE(f.systemd_run.calls().empty());

  // A run that ended (even badly) no longer keeps the restart away.
  f.server.service().set_install_progress({InstallState::Failed, "install", "stopped", 1});
  EXPECT_EQ(f.restart("nginx.service").status, 202);
}

TEST(TroubleshootingRestart, IsACheckNotALock) {
  // Two restarts run side by side: the progress check admits the second
  // while the first still waits on systemd.
  RestartFixture f;
  // hold makes non-blocking restart calls wait until release, which keeps the first restart in
  // flight.
  f.hold("--no-block");
  std::optional<ClientResponse> first;
  std::optional<ClientResponse> second;
  std::thread first_poster([&] { first = f.restart("nginx.service"); });
  // The second post starts only once the first has reached systemd, so the reset-failed calls are
  // recorded nginx first.
  f.wait_for_call("--no-block");
  std::thread second_poster([&] { second = f.restart("avahi-daemon.service"); });
  // Waiting for the second call proves that the progress check admitted the second restart while
  // the first was still pending.
  f.wait_for_call("--no-block", 2);

  // Diagnostics are not held back by the waiting restarts either.
  EXPECT_EQ(f.server.client().request("GET", "/api/v1/troubleshooting/diagnostics").status, 200);

  f.release();
  first_poster.join();
  second_poster.join();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->status, 202) << first->body;
  EXPECT_EQ(second->status, 202) << second->body;
  // Each restart cleared the failure state of its own unit, in the order the posts reached
  // systemd.
  EXPECT_EQ(f.systemctl->calls_with("reset-failed"),
            (Calls{{"reset-failed", "nginx.service"}, {"reset-failed", "avahi-daemon.service"}}));
}

}  // namespace
