// What every recovery action is built from: commands that must succeed or
// may fail, within their time limit; removals that take a missing path as
// done and never follow a link; the background frame; and the admission
// that keeps actions away from each other and from provisioning runs.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/io_error.hpp"
#include "common/logging.hpp"
#include "local_api/recovery/runners.hpp"
#include "provisioner/runtime/cli_access.hpp"
#include "recovery_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace tovi::test;
using namespace tovi::api;
using tovi::common::errno_text;
using tovi::json::Json;
namespace fs = std::filesystem;

// The provisioning start endpoint, posted here only to check that provisioning runs and recovery
// actions shut each other out.
constexpr std::string_view kInstallStartPath = "/api/v1/install/start";
// The body the install start answers with when it is refused; it differs from kUnavailableBody, so
// each test can tell which side did the refusing.
constexpr std::string_view kInstallAlreadyRunning =
    R"({"error":"setup orchestration is already running for the current draft"})";

// Builds the exact line the logger writes for a warning from this service with one "error" field,
// so the tests compare whole log lines and not fragments.
std::string warning_line(std::string_view message, std::string_view error) {
  return tovi::log::format_event(tovi::log::Level::Warn, "tovi_local_api", message, {{"error", std::string(error)}});
}

// Keeps the captured lines in log order and matches on substrings, so "recovery command output"
// also picks up the "recovery command output left out" line.
std::vector<std::string> lines_containing(const LogCapture& logs, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : logs.lines()) {
    if (line.contains(text)) out.push_back(line);
  }
  return out;
}

// Gone, or a zombie nobody has reaped yet.
bool process_gone(pid_t pid) {
  // A missing or unreadable stat file counts as gone, because the process has been reaped.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  // The state letter follows the last ')' and one space, since the command name in parentheses may
  // itself hold ')' or spaces. For "123 (sleep) Z 1 …", close points at ')', and close + 2 is 'Z'.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// One request of each recovery endpoint, each of which would be accepted.
struct RecoveryRequest {
  std::string_view path;
  std::string_view body;
};
// Index 0 clears the staged config, which finishes inside the request (200). Indices 1 and 2 run
// in the background (202). Later tests pick entries by these indices.
constexpr RecoveryRequest kEveryRecoveryRequest[] = {
    {kClearStagedConfigPath, ""},
    {kRuntimeCleanupPath, R"({"clear_runtime_diagnostics":true})"},
    {kFactoryResetPath, "{}"},
};

// A required command succeeds only when it exits 0. Any other end fails with the full command line
// and how it ended.
TEST(RecoveryRunners, RequiredCommandsFailWithTheCommandAndHowItEnded) {
  RecoveryFixture f;
  const std::string systemctl = f.systemctl->path().string();
  const std::string missing = (f.server.bin_dir() / "no-such-systemctl").string();
  // Stop exits 3 with text on stderr, yet the expected message names only the exit status.
  f.systemctl->on("stop", 3, "", "Unit tovi-hermes-gateway.service not loaded.");
  // The restart script kills its parent with SIGKILL, so this run ends by signal 9.
  f.systemctl->program().script("restart", "kill -9 $PPID");

  struct Case {
    std::string program;
    Args args;
    std::optional<std::string> error;  // nothing: succeeds
    bool prefix_only = false;          // the rest is the system's text
  };
  // The fake chooses its behaviour by the first argument. The "--no-block" call therefore never
  // reaches the restart script and succeeds.
  const Case cases[] = {
      {systemctl, {"daemon-reload"}, std::nullopt},
      {systemctl,
       {"stop", "tovi-hermes-gateway.service"},
       "command failed: " + systemctl + " stop tovi-hermes-gateway.service (exit status: 3)"},
      {systemctl, {"--no-block", "restart", "x.service"}, std::nullopt},  // first argument is an option
      {systemctl,
       {"restart", "x.service"},
       "command failed: " + systemctl + " restart x.service (signal: 9 (SIGKILL))"},
      {missing, {"start", "x.service"}, "failed to execute " + missing + " start x.service: ", true},
  };
  for (const auto& c : cases) {
    // Each case runs against the same fixture, so the fake's call log keeps growing across cases.
    auto r = run_required_command(f.server.service(), c.program, c.args);
    if (!c.error) {
      // gtest evaluates the streamed text only when the expectation fails, which means r.error()
      // is read only when r really holds an error.
      EXPECT_TRUE(r) << c.args.front() << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r) << *c.error;
    if (c.prefix_only) {
      // The missing program's error ends with the operating system's own text, so only the prefix
      // is fixed and the ENOENT wording is checked separately.
      EXPECT_TRUE(r.error().message.starts_with(*c.error)) << r.error().message;
      EXPECT_TRUE(r.error().message.contains("No such file or directory")) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, *c.error);
    }
  }
  // Four calls: the missing program never starts, so the fake sees only the four systemctl cases.
  EXPECT_EQ(f.systemctl->calls().size(), 4u);
}

TEST(RecoveryRunners, ACommandOverItsTimeLimitIsKilledWithEverythingItStarted) {
  // The 800 ms limit keeps the timeout case short, and the expected message repeats this number.
  RecoveryFixture f({.command_limit = 800ms});
  const std::string systemctl = f.systemctl->path().string();
  const fs::path child_pid = f.server.root() / "child.pid";
  // The script starts a 30 s sleep in the background, records its pid and waits on it. The command
  // therefore outlives the limit while it has a child of its own.
  f.systemctl->program().script("stop", "sleep 30 & echo $! > " + RecoveryFixture::quoted(child_pid) + "; wait");

  auto r = run_required_command(f.server.service(), systemctl, {"stop", "slow.service"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "command failed: " + systemctl + " stop slow.service (timed out after 800 ms)");

  // The command's own child goes with it: the whole process group is killed.
  if (!fs::exists(child_pid)) return;  // cut short before it got that far
  // Killing and reaping happen asynchronously, so the child is polled for up to 10 s instead of
  // checked once.
  const pid_t pid = std::stoi(read_file(child_pid));
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!process_gone(pid) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(pid)) << "the command's child " << pid << " still runs";
  // If the child survived a failed check, it is killed here, so no stray sleep outlives the test.
  if (!process_gone(pid)) ::kill(pid, SIGKILL);
}

// A best-effort command never fails its caller: each failure becomes one warning and the run goes
// on.
TEST(RecoveryRunners, ABestEffortFailureIsOneWarningAndTheCallerGoesOn) {
  RecoveryFixture f;
  const std::string systemctl = f.systemctl->path().string();
  const std::string missing = (f.server.bin_dir() / "no-such-nmcli").string();
  f.systemctl->on("stop", 3);
  LogCapture logs;

  // Of the three calls, one exits 3, one names a missing program and one succeeds. Only the first
  // two should warn.
  run_best_effort_command(f.server.service(), systemctl, {"stop", "gone.service"});
  run_best_effort_command(f.server.service(), missing, {"connection", "reload"});
  run_best_effort_command(f.server.service(), systemctl, {"daemon-reload"});

  const auto warnings = lines_containing(logs, "best-effort recovery command failed");
  // One warning per failed command and none for the success, so exactly two.
  ASSERT_EQ(warnings.size(), 2u) << logs.text();
  EXPECT_EQ(warnings[0], warning_line("best-effort recovery command failed",
                                      "command failed: " + systemctl + " stop gone.service (exit status: 3)"));
  // The system's own text ends the second one.
  const std::string missing_line =
      warning_line("best-effort recovery command failed", "failed to execute " + missing + " connection reload: @");
  EXPECT_TRUE(warnings[1].starts_with(missing_line.substr(0, missing_line.find('@')))) << warnings[1];
  // The missing program never reaches the fake, so it records only the two systemctl calls, in
  // order.
  EXPECT_EQ(f.systemctl->calls(), (Calls{{"stop", "gone.service"}, {"daemon-reload"}}));
}

// The whole output reaches the log, one event per line, each redacted on its
// own; past the bounds, one line says how much was left out.
TEST(RecoveryRunners, ACommandsOutputIsLoggedLineByLineRedactedAndBounded) {
  struct Logged {
    std::string stream;
    std::string line;
  };
  struct LeftOut {
    std::size_t lines;
    std::size_t bytes;
  };
  struct Case {
    const char* name;
    std::string script;
    std::vector<Logged> logged;
    std::optional<LeftOut> left_out;
  };
  // 300 characters: longer than an excerpt, yet the whole line must still be logged.
  const std::string long_line(300, 'x');
  const std::string wide(30000, 'w');
  std::vector<Logged> first_lines;
  // The lines the bound lets through: "1" up to kLoggedOutputLines, each as its own stdout event.
  for (int i = 1; i <= static_cast<int>(kLoggedOutputLines); ++i) first_lines.push_back({"stdout", std::to_string(i)});
  const Case cases[] = {
      {"both streams, blank lines skipped",
       "printf 'first\\r\\nsecond line\\n\\n  \\npassword=hunter2\\n'; echo oops >&2",
       {{"stdout", "first"}, {"stdout", "second line"}, {"stdout", "<redacted>"}, {"stderr", "oops"}},
       std::nullopt},
      {"a line longer than an excerpt", "echo " + long_line, {{"stdout", long_line}}, std::nullopt},
      {"more lines than the bound", "seq 1 250", first_lines, LeftOut{50, 150}},
      {"more bytes than the bound", "for i in 1 2 3; do echo " + wide + "; done; echo after",
       {{"stdout", wide}, {"stdout", wide}}, LeftOut{2, 30005}},
      {"no output", "exit 0", {}, std::nullopt},
  };
  RecoveryFixture f;
  const std::string systemctl = f.systemctl->path().string();
  // The "command" field shows the program path followed by its arguments.
  const std::string display = systemctl + " show";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same fixture is reused, and each case replaces the "show" script before running.
    f.systemctl->program().script("show", c.script);
    // A fresh capture per case, so lines from earlier cases do not count.
    LogCapture logs;
    ASSERT_TRUE(run_required_command(f.server.service(), systemctl, {"show"}));

    std::vector<std::string> expected;
    for (const auto& l : c.logged) {
      expected.push_back(tovi::log::format_event(tovi::log::Level::Info, "tovi_local_api", "recovery command output",
                                                 {{"command", display}, {"stream", l.stream}, {"line", l.line}}));
    }
    if (c.left_out) {
      expected.push_back(tovi::log::format_event(
          tovi::log::Level::Info, "tovi_local_api", "recovery command output left out",
          {{"command", display}, {"lines", std::to_string(c.left_out->lines)},
           {"bytes", std::to_string(c.left_out->bytes)}}));
    }
    // The "left out" line also matches this text, which is why the expected list ends with it.
    EXPECT_EQ(lines_containing(logs, "recovery command output"), expected);
    // The secret value must appear nowhere in the log, in any field.
    EXPECT_FALSE(logs.text().contains("hunter2"));
  }
}

TEST(RecoveryRunners, RemovalsTakeAMissingPathAsDoneAndNeverFollowLinks) {
  TempDir dir;
  // These two sit outside every case's target. Each case checks them afterwards, so following a
  // link would show up as a changed or missing file.
  const fs::path outside_file = dir / "outside.txt";
  const fs::path outside_dir = dir / "outside-dir";
  write_file(outside_file, "keep");
  write_file(outside_dir / "inside.txt", "keep too");

  struct Case {
    const char* name;
    // Builds the case on disk and returns the path to remove. The tree flag chooses the directory
    // removal over the file removal.
    std::function<fs::path()> lay_out;
    bool tree;
  };
  const Case cases[] = {
      {"missing file", [&] { return dir / "nothing"; }, false},
      {"file below a missing directory", [&] { return dir / "no-dir" / "nothing"; }, false},
      {"file",
       [&] {
         write_file(dir / "file", "x");
         return dir / "file";
       },
       false},
      {"link to a file outside",
       [&] {
         fs::create_symlink(outside_file, dir / "file-link");
         return dir / "file-link";
       },
       false},
      {"missing tree", [&] { return dir / "no-tree"; }, true},
      {"tree with links to the outside",
       [&] {
         const fs::path tree = dir / "tree";
         write_file(tree / "a" / "b" / "deep.txt", "x");
         write_file(tree / ".hidden", "x");
         fs::create_symlink(outside_file, tree / "a" / "file-link");
         fs::create_symlink(outside_dir, tree / "dir-link");
         // A dangling link inside the tree must be removed like any other entry.
         fs::create_symlink(dir / "dangling-target", tree / "dangling");
         return tree;
       },
       true},
      {"tree that is itself a link",
       [&] {
         // The path itself is a link to a directory. The link goes, and the contents of
         // outside_dir stay.
         fs::create_directory_symlink(outside_dir, dir / "tree-link");
         return dir / "tree-link";
       },
       true},
  };
  for (const auto& c : cases) {
    const fs::path path = c.lay_out();
    auto r = c.tree ? remove_dir_if_exists(path) : remove_file_if_exists(path);
    EXPECT_TRUE(r) << c.name << ": " << r.error().text;
    // symlink_status checks the path itself, so a leftover link counts even when dangling.
    // fs::exists(path) would follow it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << c.name;
    EXPECT_EQ(read_file(outside_file), "keep") << c.name;
    EXPECT_EQ(read_file(outside_dir / "inside.txt"), "keep too") << c.name;
  }
}

TEST(RecoveryRunners, RemovalsReportWhatTheSystemRefuses) {
  TempDir dir;
  // A directory where a file is expected: neither a not-found nor a success.
  const fs::path not_a_file = dir / "state.json";
  // A directory with content stands at a file's path, so the removal fails for a reason other than
  // "not found".
  write_file(not_a_file / "inside", "x");
  // The step form wraps the error into a message that starts "failed to update <path>: ".
  auto busy = remove_file_step(not_a_file);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().message.starts_with("failed to update " + not_a_file.string() + ": "))
      << busy.error().message;
  EXPECT_TRUE(fs::exists(not_a_file / "inside"));
  // The step forms also treat a missing path as done.
  EXPECT_TRUE(remove_file_step(dir / "missing"));
  EXPECT_TRUE(remove_dir_step(dir / "missing"));

  // Root is not held back by directory permissions; the refusals below need
  // an ordinary user.
  if (::geteuid() == 0) return;
  const fs::path locked = dir / "locked";
  write_file(locked / "file", "x");
  write_file(locked / "tree" / "file", "x");
  // 0555 takes write permission off the directory. Its entries then cannot be unlinked (EACCES),
  // although they exist and can be looked up.
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);

  // The expected text is the system's own text for EACCES, compared whole.
  const std::string denied = errno_text(EACCES);
  auto file = remove_file_if_exists(locked / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, tovi::common::StorageErrorKind::Io);
  EXPECT_EQ(file.error().text, denied);
  auto step = remove_file_step(locked / "file");
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().message, "failed to update " + (locked / "file").string() + ": " + denied);
  auto tree = remove_dir_if_exists(locked / "tree");
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().text, denied);
  auto tree_step = remove_dir_step(locked / "tree");
  ASSERT_FALSE(tree_step);
  EXPECT_EQ(tree_step.error().message, "failed to update " + (locked / "tree").string() + ": " + denied);
  // Nothing to remove is still done, whatever the permissions.
  EXPECT_TRUE(remove_file_if_exists(locked / "missing"));

  // Write permission is restored, so TempDir can delete the tree and the file can be seen to
  // remain.
  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
  EXPECT_TRUE(fs::exists(locked / "file"));
}

// The admitted work of a test, as a request handler would take it.
LocalApiService::WorkToken take_work(const LocalApiService& service) {
  // Admission comes first and the work is begun against it, the same order a handler uses. On
  // failure the test is marked failed, but an empty token is returned so the test can go on.
  auto admission = service.admit();
  auto work = service.begin_work(admission);
  EXPECT_TRUE(work);
  return work ? std::move(*work) : LocalApiService::WorkToken();
}

TEST(RecoveryBackgroundAction, AFailingStepEndsItAsFailedWithTheActionsStep) {
  RecoveryFixture f;
  LogCapture logs;
  struct Ran {
    std::mutex m;
    std::vector<int> steps;
  };
  // Shared, so the perform callback keeps its own reference while it runs on another thread.
  auto ran = std::make_shared<Ran>();
  BackgroundAction action{
      .failure_message = "test action failed",
      .failure_step = "test-action-failed",
      .perform =
          [ran](ActionDone done) {
            for (int step = 1; step <= 5; ++step) {
              {
                std::lock_guard lock(ran->m);
                ran->steps.push_back(step);
              }
              // Step 3 ends the action by handing done an error and returning at once, so steps 4
              // and 5 never run.
              if (step == 3) return done(std::unexpected(FactoryResetError{"step three broke"}));
            }
            done(InstallProgress::initial());
          },
  };
  // The work token moves into the action, which holds it until done is called.
  run_background_action(f.server.service(), take_work(f.server.service()), std::move(action));

  const Json failed = f.wait_for_state("failed");
  EXPECT_EQ(failed["step"], "test-action-failed");
  EXPECT_EQ(failed["detail"], "step three broke");
  // The failed record carries a fresh, nonzero timestamp.
  EXPECT_GT(failed["updated_at_unix"].get<std::uint64_t>(), 0u);
  // Waiting for idle first ensures the action has ended before its steps are read.
  f.wait_until_idle();
  {
    std::lock_guard lock(ran->m);
    // 1, 2, 3 only: nothing runs after the failing step.
    EXPECT_EQ(ran->steps, (std::vector<int>{1, 2, 3}));
  }
  // Exactly one warning, carrying the action's failure_message and the error's text.
  EXPECT_EQ(lines_containing(logs, "test action failed"),
            std::vector<std::string>{warning_line("test action failed", "step three broke")});
}

TEST(RecoveryBackgroundAction, AnExceptionEndsItAsFailedAndReleasesTheWork) {
  RecoveryFixture f;
  LogCapture logs;
  run_background_action(f.server.service(), take_work(f.server.service()),
                        {.failure_message = "test action failed",
                         .failure_step = "test-action-failed",
                         .perform = [](ActionDone) -> void { throw std::runtime_error("unexpected fault"); }});

  const Json failed = f.wait_for_state("failed");
  EXPECT_EQ(failed["step"], "test-action-failed");
  // Checked with contains, because the detail may put other text around the exception's message.
  EXPECT_TRUE(failed["detail"].get<std::string>().contains("unexpected fault")) << failed;
  f.wait_until_idle();
  EXPECT_EQ(lines_containing(logs, "test action failed").size(), 1u) << logs.text();
  // A 200 here shows the work token was released; active work would give 409.
  EXPECT_EQ(f.post(kClearStagedConfigPath).status, 200);
}

// An action that cannot be put on its timer must not leave its "queued"
// record behind: every later action would be refused for work that never runs.
TEST(RecoveryBackgroundAction, AnActionThatCannotBeStartedEndsAsFailedAndFreesTheDevice) {
  RecoveryFixture f;
  LogCapture logs;
  const std::string text = "no thread for the timer";
  auto ran = std::make_shared<std::atomic<bool>>(false);
  {
    auto admission = ensure_recovery_available(f.server.service());
    ASSERT_TRUE(admission);
    // The arguments are the admission, the "queued" record to publish (timestamp 7), the action,
    // and the timer that would run it. This timer throws.
    auto started = start_background_action(
        f.server.service(), *admission, {InstallState::Queued, "test-action-queued", "queued", 7},
        {.failure_message = "test action failed",
         .failure_step = "test-action-failed",
         .perform = [ran](ActionDone) { *ran = true; }},
        [&text](std::chrono::milliseconds, std::function<void()>) { throw std::runtime_error(text); });
    ASSERT_FALSE(started);
    // The start fails with 500 and the timer's exception text.
    EXPECT_EQ(started.error().status, 500);
    EXPECT_EQ(started.error().message, text);
    // Replaced while the admission is still held: no request saw "queued" with nothing behind it.
    const InstallProgress record = f.server.service().current_install_progress();
    EXPECT_EQ(record.state, InstallState::Failed);
    EXPECT_EQ(record.step, "test-action-failed");
    EXPECT_EQ(record.detail, text);
    // The failed record is newer than the queued one, which had timestamp 7.
    EXPECT_GT(record.updated_at_unix, 7u);
  }
  EXPECT_EQ(lines_containing(logs, "test action failed"),
            std::vector<std::string>{warning_line("test action failed", text)});
  EXPECT_FALSE(f.server.service().work_active());
  // The file on disk shows the failure too, not just memory.
  EXPECT_EQ(Json::parse(read_file(f.server.progress_path()))["step"], "test-action-failed");
  EXPECT_EQ(f.post(kClearStagedConfigPath).status, 200);
  // The perform callback never ran, since it was never scheduled.
  EXPECT_FALSE(*ran);
}

TEST(RecoveryBackgroundAction, TheWorkStaysActiveUntilTheActionReportsItsEnd) {
  RecoveryFixture f;
  // The action hands its end on, as a wait made of timers does.
  auto handed_on = std::make_shared<std::optional<ActionDone>>();
  auto mutex = std::make_shared<std::mutex>();
  run_background_action(f.server.service(), take_work(f.server.service()),
                        {.failure_message = "test action failed",
                         .failure_step = "test-action-failed",
                         .perform =
                             [handed_on, mutex](ActionDone done) {
                               std::lock_guard lock(*mutex);
                               *handed_on = std::move(done);
                             }});
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lock(*mutex);
      if (handed_on->has_value()) break;
    }
    // Fails the test rather than hanging if the action never ran.
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the action never ran";
    std::this_thread::sleep_for(10ms);
  }

  // The record says idle, yet the action has not ended.
  EXPECT_EQ(f.progress()["state"], "idle");
  EXPECT_TRUE(f.server.service().work_active());
  auto refused = f.post(kClearStagedConfigPath);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, kUnavailableBody);

  ActionDone done;
  {
    std::lock_guard lock(*mutex);
    // done is moved out under the lock and called outside it.
    done = std::move(**handed_on);
  }
  // Calling done with the initial record ends the action and releases its work.
  done(InstallProgress::initial());
  f.wait_until_idle();
  EXPECT_EQ(f.progress()["state"], "idle");
  EXPECT_EQ(f.post(kClearStagedConfigPath).status, 200);
}

// The final record is the client's only sign that an action ended: once it
// shows, the next action must be admitted, never refused for work still marked.
TEST(RecoveryBackgroundAction, TheNextActionIsAdmittedAsSoonAsTheLastRecordShows) {
  RecoveryFixture f;
  for (int round = 0; round < 5; ++round) {
    // Each round needs a 202. A refusal in a later round would mean the work was still marked
    // after the idle record showed.
    auto accepted = f.post(kRuntimeCleanupPath, R"({"clear_runtime_diagnostics":true})");
    ASSERT_EQ(accepted.status, 202) << "round " << round << ": " << accepted.body;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (f.progress()["state"] != "idle") {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "round " << round;
      // Polling at 1 ms sends the next request almost as soon as the record turns idle, which
      // narrows the window this test probes.
      std::this_thread::sleep_for(1ms);
    }
  }
}

TEST(RecoveryAdmission, EveryRecoveryRequestIsRefusedWhileWorkIsInProgress) {
  RecoveryFixture f;
  // A draft is saved first, so the test can check it survives every refusal.
  f.put_draft();
  for (const auto state : {InstallState::Queued, InstallState::Running}) {
    const InstallProgress busy{state, "phase-3-installing-hermes-core", "elsewhere", 7};
    // Queued and running records refuse every request, and a refused request must leave the record
    // unchanged.
    f.server.service().set_install_progress(busy);
    for (const auto& request : kEveryRecoveryRequest) {
      auto r = f.post(request.path, request.body);
      EXPECT_EQ(r.status, 409) << request.path;
      EXPECT_EQ(r.body, kUnavailableBody) << request.path;
      EXPECT_EQ(f.server.service().current_install_progress(), busy) << request.path;
    }
  }

  // Work still active after a saved draft set the record back to idle.
  f.server.service().set_install_progress(InstallProgress::initial());
  {
    auto work = take_work(f.server.service());
    for (const auto& request : kEveryRecoveryRequest) {
      auto r = f.post(request.path, request.body);
      EXPECT_EQ(r.status, 409) << request.path;
      EXPECT_EQ(r.body, kUnavailableBody) << request.path;
    }
  }
  // "waiting-for-configuration" is the step of the initial record, left as it was.
  EXPECT_EQ(f.progress()["step"], "waiting-for-configuration");
  EXPECT_TRUE(fs::exists(f.server.draft_path()));
  // Refused requests never reach systemctl.
  EXPECT_TRUE(f.systemctl->calls().empty());

  // A record that has ended lets every action proceed.
  struct Ended {
    InstallState state;
    RecoveryRequest request;
    int status;
  };
  // Each ended state is paired with a request. The clear finishes within the request (200); the
  // other two run in the background (202).
  const Ended ended[] = {
      {InstallState::Blocked, kEveryRecoveryRequest[1], 202},
      {InstallState::Failed, kEveryRecoveryRequest[2], 202},
      {InstallState::Completed, kEveryRecoveryRequest[0], 200},
      {InstallState::Idle, kEveryRecoveryRequest[1], 202},
  };
  for (const auto& e : ended) {
    f.server.service().set_install_progress({e.state, "earlier", "earlier", 7});
    auto r = f.post(e.request.path, e.request.body);
    EXPECT_EQ(r.status, e.status) << e.request.path << ": " << r.body;
    // Waiting for idle between rounds keeps one round's action from refusing the next round's
    // request.
    f.wait_until_idle();
    EXPECT_EQ(f.progress()["state"], "idle") << e.request.path;
  }
}

TEST(RecoveryAdmission, OfSimultaneousRecoveryRequestsExactlyOneIsAccepted) {
  RecoveryFixture f;
  // The accepted action holds at its first stop until every request is answered.
  f.hold("stop");
  constexpr int kClients = 4;
  // The barrier lets all four clients send at once, after each has its own connection.
  std::barrier ready(kClients);
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // Clients 0 and 2 ask for the runtime cleanup, clients 1 and 3 for the factory reset, so
      // both kinds race.
      const RecoveryRequest& request = kEveryRecoveryRequest[1 + i % 2];
      HttpClient client = f.server.client();
      ready.arrive_and_wait();
      auto r = client.send_json("POST", request.path, request.body);
      if (r.status == 202) ++accepted;
      // A refusal counts only with the exact unavailable body.
      if (r.status == 409 && r.body == kUnavailableBody) ++refused;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(refused.load(), kClients - 1);
  f.release();
  f.wait_until_idle();
  EXPECT_EQ(f.progress()["state"], "idle");
  // Only the accepted action reached systemctl stop.
  EXPECT_EQ(f.systemctl->calls_with("stop").size(), 1u);
}

// A provisioning run whose install step waits until release() (30 s at most)
// and then fails; everything else it calls is a fake or on loopback.
class HeldInstall {
 public:
  explicit HeldInstall(const RecoveryFixture& f)
      : release_(f.server.root() / "release-install"),
        command_("TOVI_HERMES_INSTALL_COMMAND", "i=0; while [ ! -e " + RecoveryFixture::quoted(release_) +
                                                    " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; exit 1"),
        hook_("TOVI_HERMES_INSTALL_HOOK_PATH", (f.server.root() / "no-hook").string()),
        cli_("TOVI_HERMES_CLI_BIN_PATH", (f.server.root() / "cli" / "hermes").string()),
        unit_("TOVI_HERMES_GATEWAY_SERVICE_UNIT_PATH", (f.server.root() / "units" / "gateway.service").string()),
        systemctl_("TOVI_HERMES_SYSTEMCTL_BIN", f.systemctl->path().string()),
        telegram_("TOVI_HERMES_TELEGRAM_API_BASE_URL", "http://127.0.0.1:9"),
        discord_("TOVI_HERMES_DISCORD_API_BASE_URL", "http://127.0.0.1:9"),
        no_healthcheck_("TOVI_HERMES_INSTALL_HEALTHCHECK_COMMAND", std::nullopt),
        no_service_name_("TOVI_HERMES_GATEWAY_SERVICE_NAME", std::nullopt),
        no_group_("TOVI_HERMES_CLI_GROUP", std::nullopt) {}
  // Releasing on destruction keeps a failed test from leaving the install command waiting out its
  // 30 s.
  ~HeldInstall() { release(); }

  // Removing the file makes the next run wait again, after an earlier release() created it.
  void arm() const { fs::remove(release_); }
  void release() const { write_file(release_, ""); }

 private:
  fs::path release_;
  ScopedEnv command_, hook_, cli_, unit_, systemctl_, telegram_, discord_, no_healthcheck_, no_service_name_,
      no_group_;
};

bool machine_has_cli_group() {
  // The machine has the group only when the lookup succeeds and returns a nonzero id.
  auto group = tovi::provisioner::lookup_group_id(tovi::provisioner::kDefaultCliGroup);
  return group && *group;
}

TEST(RecoveryAdmission, ProvisioningRunsAndRecoveryActionsExcludeEachOther) {
  // The tests below skip on such a machine.
  if (machine_has_cli_group()) GTEST_SKIP() << "this machine has a group 'tovi'";
  RecoveryFixture f;
  HeldInstall install(f);
  f.put_draft();

  // Recovery during a provisioning run, also once a saved draft says idle.
  ASSERT_EQ(f.post(kInstallStartPath).status, 202);
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      // Saving a draft sets the record back to idle while the run goes on, and recovery must still
      // be refused.
      f.put_draft();
      EXPECT_EQ(f.progress()["state"], "idle");
    }
    for (const auto& request : kEveryRecoveryRequest) {
      auto r = f.post(request.path, request.body);
      EXPECT_EQ(r.status, 409) << request.path;
      EXPECT_EQ(r.body, kUnavailableBody) << request.path;
    }
  }
  EXPECT_TRUE(fs::exists(f.server.draft_path()));
  // The install command exits 1, so the run ends and frees the device.
  install.release();
  f.wait_until_idle();

  // A provisioning run during a recovery action, also once a saved draft says idle.
  f.put_draft();
  f.hold("stop");
  ASSERT_EQ(f.post(kRuntimeCleanupPath, R"({"clear_runtime_artifacts":true})").status, 202);
  // Waiting for the call ensures the cleanup is running and held before the conflicting requests
  // go out.
  f.wait_for_call("stop");
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      f.put_draft();
      EXPECT_EQ(f.progress()["state"], "idle");
    }
    auto r = f.post(kInstallStartPath);
    // The install start refuses with its own body, not the recovery one.
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, kInstallAlreadyRunning);
    auto again = f.post(kRuntimeCleanupPath, R"({"clear_runtime_artifacts":true})");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, kUnavailableBody);
  }
  f.release();
  f.wait_until_idle();
  // With a draft in place, an artifacts cleanup ends with the "completed" record.
  EXPECT_EQ(state_and_step(f.progress()), "idle runtime-cleanup-completed");
}

TEST(RecoveryAdmission, AnInstallStartAndAFactoryResetTogetherNeverBothProceed) {
  if (machine_has_cli_group()) GTEST_SKIP() << "this machine has a group 'tovi'";
  RecoveryFixture f;
  HeldInstall install(f);
  for (int round = 0; round < 3; ++round) {
    f.put_draft();
    // Each round's release() wrote the file, so it is removed again to hold the next run.
    install.arm();
    f.hold("stop");  // the factory reset's first stop
    std::barrier ready(2);
    ClientResponse start;
    ClientResponse reset;
    std::thread a([&] {
      HttpClient client = f.server.client();
      ready.arrive_and_wait();
      start = client.send_json("POST", kInstallStartPath, "{}");
    });
    std::thread b([&] {
      HttpClient client = f.server.client();
      ready.arrive_and_wait();
      reset = client.send_json("POST", kFactoryResetPath, "{}");
    });
    a.join();
    b.join();
    // Exactly one of the two is accepted, whichever reaches admission first.
    EXPECT_EQ((start.status == 202) + (reset.status == 202), 1) << start.body << " / " << reset.body;
    if (start.status == 202) {
      EXPECT_EQ(reset.status, 409);
      EXPECT_EQ(reset.body, kUnavailableBody);
    } else {
      EXPECT_EQ(start.status, 409);
      EXPECT_EQ(start.body, kInstallAlreadyRunning);
    }
    install.release();
    f.release();
    // Both holds are lifted and the device is idle before the next round starts.
    f.wait_until_idle();
  }
}

}  // namespace
