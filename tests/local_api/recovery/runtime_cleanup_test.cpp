// Clearing the staged configuration, and the selective runtime cleanup: what
// each target stops, removes and starts again, what it leaves alone, and how
// its end shows in the install progress.

#include <gtest/gtest.h>

#include "common/json_files.hpp"
#include "common/logging.hpp"
#include "local_api/recovery/runtime_cleanup.hpp"
#include "recovery_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace tovi::test;
using namespace tovi::api;
using tovi::json::Json;
namespace fs = std::filesystem;

// The answer to a staged-config clear, which completes within the request.
constexpr std::string_view kCleared =
    R"({"accepted":true,"message":"Staged configuration and install progress were cleared."})";
constexpr std::string_view kNoTarget = R"({"error":"Select at least one runtime cleanup target"})";

// The gateway calls of an artifacts cleanup, in order. The is-active check sits between the stop
// and the removals.
const Calls kArtifactCalls = {{"stop", std::string(kGatewayUnit)},
                              {"is-active", std::string(kGatewayUnit)},
                              {"reset-failed", std::string(kGatewayUnit)},
                              {"disable", std::string(kGatewayUnit)},
                              {"daemon-reload"}};
// The daemon is stopped, reset and started again around the removal of its history.
const Calls kDiagnosticsCalls = {{"stop", std::string(kDaemonUnit)},
                                 {"reset-failed", std::string(kDaemonUnit)},
                                 {"start", std::string(kDaemonUnit)}};

std::string body_of(const RuntimeCleanupRequest& r) {
  Json body = Json::object();
  // All three flags are written, false ones included, so the body spells out the whole request.
  body["clear_runtime_artifacts"] = r.clear_runtime_artifacts;
  body["clear_runtime_diagnostics"] = r.clear_runtime_diagnostics;
  body["clear_staged_config"] = r.clear_staged_config;
  return body.dump();
}

Calls concat(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What runtime cleanup may touch, and what lies next to it and must stay.
struct RuntimeFiles {
  // The artifact order matters: lay_out_artifacts indexes it as phase-3 dir, runtime root, gateway
  // unit file, CLI path.
  explicit RuntimeFiles(const RecoveryFixture& f)
      : artifacts{f.phase3_dir(), f.runtime_root(), f.config().gateway_unit_path, f.config().hermes_cli_path},
        history(f.history_files()),
        neighbours{f.setup_root() / "runtime" / "other" / "keep.txt", f.runtime_dir() / "keep.json",
                   f.config().gateway_unit_path.parent_path() / "other.service",
                   f.config().hermes_cli_path.parent_path() / "other-tool"},
        outside(f.server.root() / "outside.txt") {}

  void lay_out_artifacts() const {
    write_file(artifacts[0] / "install-plan.json", "{}");
    write_file(artifacts[1] / "hermes-agent" / "venv" / "bin" / "hermes", "#!/bin/sh\n");
    write_file(artifacts[1] / ".env", "KEY=value\n");
    // A link inside the runtime root points at a file outside it. Removing the root must remove
    // the link only.
    fs::create_symlink(outside, artifacts[1] / "link-to-outside");
    write_file(artifacts[2], "[Unit]\n");
    write_file(artifacts[3], "#!/bin/sh\n");
  }
  void lay_out_history() const {
    for (const auto& p : history) write_file(p, "{}");
  }
  void lay_out_neighbours() const {
    for (const auto& p : neighbours) write_file(p, "keep");
    write_file(outside, "outside");
  }

  // none_exists looks at the paths themselves, so a leftover link counts. all_exist follows links.
  static bool none_exists(const std::vector<fs::path>& paths) {
    for (const auto& p : paths) {
      if (fs::exists(fs::symlink_status(p))) return false;
    }
    return true;
  }
  static bool all_exist(const std::vector<fs::path>& paths) {
    for (const auto& p : paths) {
      if (!fs::exists(p)) return false;
    }
    return true;
  }

  std::vector<fs::path> artifacts;
  std::vector<fs::path> history;
  std::vector<fs::path> neighbours;
  fs::path outside;
};

TEST(RuntimeCleanup, TextsNameTheSelectedTargetsInTheirFixedOrder) {
  const std::string artifacts = "removing tovi-managed Hermes runtime artifacts";
  const std::string diagnostics = "clearing local health, update, and cloud-sync history";
  const std::string staged = "clearing the saved setup draft";
  const std::string a = "remove tovi-managed Hermes runtime artifacts";
  const std::string d = "clear local health, update, and cloud-sync history";
  const std::string s = "clear the saved setup draft";
  const std::string empty_state = "Runtime cleanup finished. The Pi is back to an empty local setup state.";
  const std::string review = "Runtime cleanup finished. Review the saved draft, then restart tovi when you are ready.";
  const std::string repopulate =
      "Runtime cleanup finished. The daemon will repopulate health, update, and cloud-sync status on the next pass.";
  struct Case {
    RuntimeCleanupRequest request;
    std::string progress;
    std::string response;
    std::string completion;
  };
  // Targets are always named in the order artifacts, diagnostics, staged, joined by ", ". The
  // completion text prefers the staged clear, then artifacts, then diagnostics, as the mixed cases
  // show.
  const Case cases[] = {
      {{true, false, false}, artifacts, a, review},
      {{false, true, false}, diagnostics, d, repopulate},
      {{false, false, true}, staged, s, empty_state},
      {{true, true, false}, artifacts + ", " + diagnostics, a + ", " + d, review},
      {{true, false, true}, artifacts + ", " + staged, a + ", " + s, empty_state},
      {{false, true, true}, diagnostics + ", " + staged, d + ", " + s, empty_state},
      {{true, true, true}, artifacts + ", " + diagnostics + ", " + staged, a + ", " + d + ", " + s, empty_state},
  };
  for (const auto& c : cases) {
    const auto& r = c.request;
    EXPECT_EQ(runtime_cleanup_progress_detail(r),
              "Cleaning the local tovi runtime while keeping the current LAN path available: " + c.progress + ".");
    EXPECT_EQ(runtime_cleanup_response_message(r),
              "Runtime cleanup accepted. The Pi will " + c.response + " while keeping the current LAN path available.");
    EXPECT_EQ(runtime_cleanup_completion_detail(r), c.completion) << c.progress;
  }
}

TEST(RuntimeCleanup, RequestsWithoutATargetOrWithoutAccessChangeNothing) {
  struct Case {
    std::string body;
    HeaderList headers;
    int status;
    std::string answer;  // empty: only the status is ours to check
  };
  const Case cases[] = {
      {"{}", write_headers(), 400, std::string(kNoTarget)},
      {R"({"clear_runtime_artifacts":false,"clear_everything":true})", write_headers(), 400, std::string(kNoTarget)},
      {"{}", {}, 401, R"({"error":"missing local setup write header"})"},
      {R"({"clear_staged_config":true})", {}, 401, R"({"error":"missing local setup write header"})"},
      {"", write_headers(), 400, ""},
      {R"({"clear_staged_config":"yes"})", write_headers(), 422, ""},
  };
  RecoveryFixture f;
  f.put_draft();
  // A blocked record is set before the requests, and every case must leave it exactly as it was.
  const InstallProgress before{InstallState::Blocked, "earlier-step", "earlier detail", 7};
  f.server.service().set_install_progress(before);
  for (const auto& c : cases) {
    auto r = f.post(kRuntimeCleanupPath, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.body;
    }
    EXPECT_EQ(f.server.service().current_install_progress(), before) << c.body;
  }
  EXPECT_FALSE(f.server.service().work_active());
  EXPECT_TRUE(fs::exists(f.server.draft_path()));
  EXPECT_TRUE(f.systemctl->calls().empty());
}

TEST(RuntimeCleanup, EachTargetStopsRemovesAndStartsOnlyWhatIsItsOwn) {
  // The unit names are fixed, whatever the provisioner was told.
  ScopedEnv service_name("TOVI_HERMES_GATEWAY_SERVICE_NAME", "custom-gateway");
  struct Case {
    const char* name;
    RuntimeCleanupRequest request;
    bool draft;
    bool history_files;
    Calls calls;
    bool artifacts_removed;
    bool history_removed;
    // Nothing: the default record.
    std::optional<std::string> completion;
  };
  const std::string review = "Runtime cleanup finished. Review the saved draft, then restart tovi when you are ready.";
  const std::string repopulate =
      "Runtime cleanup finished. The daemon will repopulate health, update, and cloud-sync status on the next pass.";
  // The last record is "completed" only while a draft remains afterwards; with none, it is the
  // default record.
  const Case cases[] = {
      {"artifacts, draft kept", {true, false, false}, true, true, kArtifactCalls, true, false, review},
      {"diagnostics, draft kept", {false, true, false}, true, true, kDiagnosticsCalls, false, true, repopulate},
      {"diagnostics without draft or history", {false, true, false}, false, false, kDiagnosticsCalls, false, true,
       std::nullopt},
      {"staged draft", {false, false, true}, true, true, {}, false, false, std::nullopt},
      {"everything", {true, true, true}, true, true, concat(kArtifactCalls, kDiagnosticsCalls), true, true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryFixture f;
    const RuntimeFiles files(f);
    files.lay_out_artifacts();
    if (c.history_files) files.lay_out_history();
    files.lay_out_neighbours();
    if (c.draft) f.put_draft();
    const std::string detail = runtime_cleanup_progress_detail(c.request);

    // run() returns the response and every progress record seen until the action ended.
    const auto run = f.run(kRuntimeCleanupPath, body_of(c.request));
    EXPECT_EQ(run.response.body, accepted_body(runtime_cleanup_response_message(c.request)));
    ASSERT_FALSE(run.records.empty());
    EXPECT_EQ(state_and_step(run.records.front()), "queued runtime-cleanup-queued");
    // Every record but the last carries the progress detail. The first is queued, the rest
    // running.
    for (std::size_t i = 0; i + 1 < run.records.size(); ++i) {
      EXPECT_EQ(run.records[i]["detail"], detail);
      EXPECT_EQ(state_and_step(run.records[i]),
                i == 0 ? "queued runtime-cleanup-queued" : "running runtime-cleanup-running");
    }
    if (c.completion) {
      EXPECT_EQ(state_and_step(run.last()), "idle runtime-cleanup-completed");
      EXPECT_EQ(run.last()["detail"], *c.completion);
    } else {
      expect_default_record(run.last());
    }
    EXPECT_EQ(f.systemctl->calls(), c.calls);
    EXPECT_EQ(RuntimeFiles::none_exists(files.artifacts), c.artifacts_removed);
    // A target that is not selected leaves every one of its paths in place, not just some.
    if (!c.artifacts_removed) {
      EXPECT_TRUE(RuntimeFiles::all_exist(files.artifacts));
    }
    if (c.history_files) {
      EXPECT_EQ(RuntimeFiles::none_exists(files.history), c.history_removed);
    }
    // The secrets file goes with the draft, and only when the staged config is cleared.
    const bool draft_left = c.draft && !c.request.clear_staged_config;
    EXPECT_EQ(fs::exists(f.server.draft_path()), draft_left);
    EXPECT_EQ(fs::exists(f.server.secret_path()), draft_left);
    EXPECT_TRUE(RuntimeFiles::all_exist(files.neighbours));
    EXPECT_EQ(read_file(files.outside), "outside");
    EXPECT_TRUE(fs::exists(f.server.progress_path()));
    // The cleanup never calls nmcli.
    EXPECT_TRUE(f.nmcli->calls().empty());
  }
}

TEST(RuntimeCleanup, FailingBestEffortCommandsOnlyWarn) {
  struct Case {
    const char* name;
    std::vector<std::string> failing_verbs;
  };
  const Case cases[] = {
      {"gateway was never installed", {"stop"}},
      {"every best-effort command fails", {"stop", "reset-failed", "disable", "daemon-reload"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 800 ms keeps a hanging fake short. The failing verbs here exit at once.
    RecoveryFixture f({.command_limit = 800ms});
    const RuntimeFiles files(f);
    files.lay_out_artifacts();
    const std::string systemctl = f.systemctl->path().string();
    // Each listed verb exits 5 with stderr text. is-active is never listed, so the state check
    // still sees the gateway down.
    for (const auto& verb : c.failing_verbs) f.systemctl->on(verb, 5, "", "Unit not loaded.");
    LogCapture logs;

    const auto run = f.run(kRuntimeCleanupPath, R"({"clear_runtime_artifacts":true})");
    expect_default_record(run.last());
    EXPECT_EQ(f.systemctl->calls(), kArtifactCalls);
    EXPECT_TRUE(RuntimeFiles::none_exists(files.artifacts));

    std::vector<std::string> expected;
    for (const auto& call : kArtifactCalls) {
      // The display is the program, the verb and the unit when there is one; "daemon-reload" has
      // none.
      const std::string display = systemctl + (call.size() > 1 ? " " + call[0] + " " + call[1] : " " + call[0]);
      const bool failed = std::ranges::find(c.failing_verbs, call[0]) != c.failing_verbs.end();
      // The warnings are expected in call order, one per failing verb.
      if (failed) expected.push_back("command failed: " + display + " (exit status: 5)");
    }
    std::vector<std::string> warnings;
    for (const auto& line : logs.lines()) {
      if (line.contains("best-effort recovery command failed")) warnings.push_back(line);
    }
    ASSERT_EQ(warnings.size(), expected.size()) << logs.text();
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(warnings[i], tovi::log::format_event(tovi::log::Level::Warn, "tovi_local_api",
                                                     "best-effort recovery command failed", {{"error", expected[i]}}));
    }
    // Best-effort failures alone never fail the cleanup.
    EXPECT_FALSE(logs.text().contains("runtime cleanup failed"));
  }
}

// The runtime goes only once the gateway unit is known to be down: removed
// under a gateway that systemd is still stopping, the tree would go while
// the gateway runs on it.
TEST(RuntimeCleanup, TheRuntimeIsRemovedOnlyOnceTheGatewayHasStopped) {
  const std::string unit(kGatewayUnit);
  struct Case {
    const char* name;
    std::function<void(RecoveryFixture&)> arrange;
    // Nothing: the runtime is removed and the cleanup ends well.
    std::function<std::string(const RecoveryFixture&)> failure;
  };
  const auto still_running = [&unit](std::string state) {
    // The detail names the unit and the state is-active printed.
    return [&unit, state](const RecoveryFixture&) {
      return "the managed Hermes gateway '" + unit + "' is still running after the stop command (state: " + state +
             "); nothing was removed";
    };
  };
  const auto unconfirmed = [&unit](std::string how) {
    // The detail names the full is-active command line and how it ended.
    return [&unit, how](const RecoveryFixture& f) {
      return "could not confirm that the managed Hermes gateway '" + unit + "' has stopped: " +
             f.systemctl->path().string() + " is-active " + unit + " " + how + "; nothing was removed";
    };
  };
  const Case cases[] = {
      {"never installed", [](RecoveryFixture& f) { f.systemctl->on("stop", 5, "", "Unit not loaded."); }, nullptr},
      {"stop takes longer than other commands may",
       [&unit](RecoveryFixture& f) {
         f.systemctl->set_active(unit, true);
         const auto flag = f.systemctl->program().state_dir() / "units" / (unit + ".active");
         // Stop takes 1.5 s, past the 800 ms limit, and clears the unit's active flag only at its
         // end. The run must still count this as a stop, not a timeout.
         f.systemctl->program().script("stop", "sleep 1.5; rm -f " + RecoveryFixture::quoted(flag));
       },
       nullptr},
      {"failed unit", [](RecoveryFixture& f) { f.systemctl->on("is-active", 3, "failed\n"); }, nullptr},
      {"unknown unit", [](RecoveryFixture& f) { f.systemctl->on("is-active", 3, "unknown\n"); }, nullptr},
      {"stop gave up while the unit runs",
       [&unit](RecoveryFixture& f) {
         f.systemctl->set_active(unit, true);
         f.systemctl->on("stop", 1, "", "Job canceled.");
       },
       still_running("active")},
      {"still deactivating", [](RecoveryFixture& f) { f.systemctl->on("is-active", 3, "deactivating\n"); },
       still_running("deactivating")},
      {"reloading", [](RecoveryFixture& f) { f.systemctl->on("is-active", 0, "reloading\n"); },
       still_running("reloading")},
      {"state cannot be read",
       [](RecoveryFixture& f) { f.systemctl->on("is-active", 1, "", "Failed to connect to bus"); },
       unconfirmed("reported no state (exit status: 1)")},
      {"state check hangs", [](RecoveryFixture& f) { f.systemctl->program().script("is-active", "exec sleep 30"); },
       unconfirmed("timed out after 800 ms")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryFixture f({.command_limit = 800ms});
    const RuntimeFiles files(f);
    files.lay_out_artifacts();
    c.arrange(f);
    LogCapture logs;

    const auto run = f.run(kRuntimeCleanupPath, R"({"clear_runtime_artifacts":true})");
    for (const auto& line : logs.lines()) {
      // The slow stop must not be logged as a timeout.
      EXPECT_FALSE(line.contains("best-effort recovery command failed") && line.contains("timed out")) << line;
    }
    if (!c.failure) {
      expect_default_record(run.last());
      EXPECT_EQ(f.systemctl->calls(), kArtifactCalls);
      EXPECT_TRUE(RuntimeFiles::none_exists(files.artifacts));
      continue;
    }
    EXPECT_EQ(state_and_step(run.last()), "failed runtime-cleanup-failed");
    EXPECT_EQ(run.last()["detail"], c.failure(f));
    // On refusal nothing runs after the state check: no reset, no disable, no reload.
    EXPECT_EQ(f.systemctl->calls(), (Calls{{"stop", unit}, {"is-active", unit}}));
    EXPECT_TRUE(RuntimeFiles::all_exist(files.artifacts));
  }
}

TEST(RuntimeCleanup, AFailedStepEndsTheCleanupThereAndTheDraftStays) {
  struct Case {
    const char* name;
    std::function<void(RecoveryFixture&)> break_it;
    // The detail, or its beginning when `prefix_only`.
    std::function<std::string(const RecoveryFixture&)> detail;
    bool prefix_only;
    // Whether the cleanup got as far as its own start of the daemon.
    bool daemon_started;
  };
  const Case cases[] = {
      {"the daemon does not start",
       [](RecoveryFixture& f) { f.systemctl->program().script("start", "echo 'Job failed.' >&2; exit 1"); },
       [](const RecoveryFixture& f) {
         return "command failed: " + f.systemctl->path().string() + " start " + std::string(kDaemonUnit) +
                " (exit status: 1)";
       },
       false, true},
      {"the update status file cannot be removed",
       [](RecoveryFixture& f) {
         const fs::path status = f.config().update_status_path;
         // A directory with content replaces the status file, so its removal fails.
         fs::remove(status);
         write_file(status / "in-the-way", "x");
       },
       [](const RecoveryFixture& f) { return "failed to update " + f.config().update_status_path.string() + ": "; },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryFixture f;
    const RuntimeFiles files(f);
    files.lay_out_artifacts();
    files.lay_out_history();
    f.put_draft();
    c.break_it(f);
    LogCapture logs;

    const auto run = f.run(
        kRuntimeCleanupPath,
        R"({"clear_runtime_artifacts":true,"clear_runtime_diagnostics":true,"clear_staged_config":true})");
    const Json& last = run.last();
    EXPECT_EQ(state_and_step(last), "failed runtime-cleanup-failed");
    const std::string detail = last["detail"];
    const std::string expected = c.detail(f);
    if (c.prefix_only) {
      EXPECT_TRUE(detail.starts_with(expected) && detail.size() > expected.size()) << detail;
    } else {
      EXPECT_EQ(detail, expected);
    }
    // Exactly one failure warning, with the same detail as the record.
    std::size_t warnings = 0;
    const std::string failed = tovi::log::format_event(tovi::log::Level::Warn, "tovi_local_api",
                                                       "runtime cleanup failed", {{"error", detail}});
    for (const auto& line : logs.lines()) {
      if (line == failed) ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << logs.text();
    // The daemon is started again before the failure is recorded.
    expect_logged_once_before(
        logs.lines(),
        tovi::log::format_event(tovi::log::Level::Warn, "tovi_local_api",
                                "runtime cleanup failed after the runtime health daemon was stopped; starting it again",
                                {{"error", detail}, {"unit", std::string(kDaemonUnit)}}),
        failed);
    const Calls start = {{"start", std::string(kDaemonUnit)}};
    // After the cleanup's own start, the recovery start makes two calls; failing before it leaves
    // only the recovery start.
    EXPECT_EQ(f.systemctl->calls_with("start"), c.daemon_started ? concat(start, start) : start);

    // What came before the failure stays done, nothing after it is done.
    EXPECT_TRUE(RuntimeFiles::none_exists(files.artifacts));
    EXPECT_FALSE(fs::exists(files.history[0]));
    if (!c.daemon_started) {
      // Stopped before its own daemon start, the cleanup leaves the last history file in place.
      EXPECT_TRUE(fs::exists(files.history.back()));
    }
    // The staged clear comes after both failure points, so the draft and its secrets remain.
    EXPECT_TRUE(fs::exists(f.server.draft_path()));
    EXPECT_TRUE(fs::exists(f.server.secret_path()));
  }
}

TEST(RuntimeCleanup, WhileItRunsItShowsItsProgressAndEveryOtherActionWaits) {
  RecoveryFixture f;
  // The cleanup holds at its first "stop" call, so it stays running while other requests come in.
  f.hold("stop");
  const std::string detail =
      "Cleaning the local tovi runtime while keeping the current LAN path available: clearing local health, update, "
      "and cloud-sync history.";

  auto r = f.post(kRuntimeCleanupPath, R"({"clear_runtime_diagnostics":true})");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, accepted_body("Runtime cleanup accepted. The Pi will clear local health, update, and cloud-sync "
                                  "history while keeping the current LAN path available."));
  // A second cleanup right after the first one, and every other action.
  auto second = f.post(kRuntimeCleanupPath, R"({"clear_runtime_diagnostics":true})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, kUnavailableBody);

  f.wait_for_call("stop");
  const Json running = f.progress();
  EXPECT_EQ(state_and_step(running), "running runtime-cleanup-running");
  EXPECT_EQ(running["detail"], detail);
  // A different cleanup target and every other action are refused alike.
  for (const auto& [path, body] : {std::pair{kRuntimeCleanupPath, R"({"clear_staged_config":true})"},
                                   std::pair{kFactoryResetPath, "{}"}, std::pair{kClearStagedConfigPath, ""}}) {
    auto refused = f.post(path, body);
    EXPECT_EQ(refused.status, 409) << path;
    EXPECT_EQ(refused.body, kUnavailableBody) << path;
  }

  f.release();
  f.wait_until_idle();
  // No draft was saved, so the run ends with the default record.
  expect_default_record(f.progress());
  // Once it has ended, the next one is accepted.
  EXPECT_EQ(f.run(kRuntimeCleanupPath, R"({"clear_runtime_diagnostics":true})").response.status, 202);
  // One daemon start per cleanup run.
  EXPECT_EQ(f.systemctl->calls_with("start").size(), 2u);
}

TEST(ClearStagedConfig, RemovesTheDraftAndResetsTheProgressInsideTheRequest) {
  struct Case {
    const char* name;
    bool draft;
    // A secrets file without a draft is removed as well.
    bool lone_secrets;
    InstallState state;
  };
  const Case cases[] = {
      {"saved draft", true, false, InstallState::Failed},
      {"no draft at all", false, false, InstallState::Blocked},
      {"only a secrets file", false, true, InstallState::Idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryFixture f;
    const RuntimeFiles files(f);
    files.lay_out_artifacts();
    files.lay_out_history();
    if (c.draft) f.put_draft();
    if (c.lone_secrets) write_file(f.server.secret_path(), R"({"gateways":{},"llm_provider":{}})");
    // Any earlier state, ended or idle, is replaced by the default record.
    f.server.service().set_install_progress({c.state, "earlier", "earlier", 7});

    auto r = f.post(kClearStagedConfigPath);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, kCleared);
    expect_default_record(f.progress());
    EXPECT_FALSE(fs::exists(f.server.draft_path()));
    EXPECT_FALSE(fs::exists(f.server.secret_path()));
    // The clear starts no background work.
    EXPECT_FALSE(f.server.service().work_active());
    // Nothing else is touched.
    EXPECT_TRUE(RuntimeFiles::all_exist(files.artifacts));
    EXPECT_TRUE(RuntimeFiles::all_exist(files.history));
    EXPECT_TRUE(f.systemctl->calls().empty());
    EXPECT_TRUE(f.nmcli->calls().empty());
    EXPECT_TRUE(f.wpa_cli->calls().empty());
  }
}

// Removing files needs no free space, so a full state disk still clears the
// draft; the record that cannot be saved says so, in memory and on the stream.
TEST(ClearStagedConfig, ARecordThatCannotBeSavedSaysSoAndTheClearStillSucceeds) {
  RecoveryFixture f;
  f.put_draft();
  // A snapshot of the saved record, to show a failed save leaves the file unchanged.
  const std::string saved_before = read_file(f.server.progress_path());
  // The progress file cannot be replaced while its temporary name is taken.
  const fs::path temp = tovi::common::json_temp_path(f.server.progress_path());
  // A directory with content at the temporary path makes the save fail, with the error text ending
  // "Is a directory (os error 21)".
  write_file(temp / "in-the-way", "x");
  HttpClient stream = f.server.client();
  stream.send_raw("GET /api/v1/install/progress/stream HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
  stream.read_head();
  // The stream's first event is the current record, read so later events can be matched.
  ASSERT_TRUE(stream.next_event(5s));

  auto r = f.post(kClearStagedConfigPath);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kCleared);
  EXPECT_FALSE(fs::exists(f.server.draft_path()));
  EXPECT_FALSE(fs::exists(f.server.secret_path()));
  const std::string unsaved =
      "Setup draft has not been submitted yet. The install progress could not be saved to disk: ";
  const Json shown = f.progress();
  EXPECT_EQ(state_and_step(shown), "idle waiting-for-configuration");
  const std::string detail = shown["detail"];
  EXPECT_TRUE(detail.starts_with(unsaved) && detail.ends_with("Is a directory (os error 21).")) << detail;
  std::optional<Json> streamed;
  // Events are read until one carries the unsaved detail. Its "data: " line holds the record as
  // JSON up to the newline, and at + 6 skips that label.
  while (auto event = stream.next_event(5s)) {
    const auto at = event->find("data: ");
    if (at == std::string::npos) continue;
    const auto data = event->substr(at + 6);
    streamed = Json::parse(data.substr(0, data.find('\n')));
    if ((*streamed)["detail"] == detail) break;
  }
  ASSERT_TRUE(streamed);
  // The stream shows the same record as the progress endpoint.
  EXPECT_EQ(*streamed, shown);
  EXPECT_EQ(read_file(f.server.progress_path()), saved_before);

  // Once the record can be saved again, it is the plain one.
  fs::remove_all(temp);
  EXPECT_EQ(f.post(kClearStagedConfigPath).body, kCleared);
  expect_default_record(f.progress());
  EXPECT_EQ(Json::parse(read_file(f.server.progress_path())), f.progress());
}

TEST(ClearStagedConfig, RefusalsLeaveTheDraftAndTheProgressAsTheyWere) {
  RecoveryFixture f;
  f.put_draft();
  const InstallProgress before{InstallState::Failed, "earlier", "earlier", 7};
  f.server.service().set_install_progress(before);

  // An empty header list leaves out the write header, so the request is refused with 401.
  auto unauthorized = f.post(kClearStagedConfigPath, "", {});
  EXPECT_EQ(unauthorized.status, 401);
  EXPECT_EQ(unauthorized.body, R"({"error":"missing local setup write header"})");
  EXPECT_TRUE(fs::exists(f.server.draft_path()));
  EXPECT_EQ(f.server.service().current_install_progress(), before);

  // A draft that cannot be deleted.
  fs::remove(f.server.draft_path());
  // A directory with content at the draft path makes the deletion fail with the system's error,
  // answered with 500.
  write_file(f.server.draft_path() / "in-the-way", "x");
  auto failed = f.post(kClearStagedConfigPath);
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(Json::parse(failed.body)["error"].get<std::string>().contains("os error")) << failed.body;
  // The failed clear leaves the record as it was, keeps the secrets file and starts no work.
  EXPECT_EQ(f.server.service().current_install_progress(), before);
  EXPECT_TRUE(fs::exists(f.server.secret_path()));
  EXPECT_FALSE(f.server.service().work_active());
}

}  // namespace
