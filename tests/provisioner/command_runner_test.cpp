/*
 * Tests the command runner by building shell and direct command specs, running them through
 * execute_command, and checking the result's status text, exit code or signal, excerpts, raw bytes
 * and start errors. Most tests go through run_shell, which wraps a script in a shell spec and
 * reports a failed start as a test failure. Other tests call execute_command directly to pass a
 * time limit, a capture mode or input streams. A few check effects on the whole process: inherited
 * descriptors, environment, reaping of children and interrupted system calls.
 */
#include "provisioner/command_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/fake_program.hpp"
#include "support/temp_dir.hpp"

namespace tovi::provisioner {
namespace {

// When the command cannot start, the error text is logged as a test failure and a
// default-constructed result comes back, so the caller's checks fail on empty fields instead of
// aborting the test.
CommandResult run_shell(const std::string& text, const std::map<std::string, std::string>& env = {}) {
  auto result = execute_command(CommandSpec::shell("test", text), env);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display());
  return result.value_or(CommandResult{});
}

// Concatenates unit n times, and n of zero gives an empty string; the tests use it to build
// expected excerpts such as 240 copies of one character.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(CommandSpec, ShellRunsThroughLoginShell) {
  // The source label stays apart from display, which is the script text alone, without the shell
  // path or its flags.
  const auto cmd = CommandSpec::shell("configured installer command", "echo a | tr a b");
  EXPECT_EQ(cmd.program, "/bin/sh");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"-lc", "echo a | tr a b"}));
  EXPECT_EQ(cmd.display, "echo a | tr a b");
  EXPECT_EQ(cmd.source, "configured installer command");
}

TEST(CommandSpec, DirectDisplayJoinsWithSingleSpaces) {
  EXPECT_EQ(CommandSpec::direct("s", "/usr/bin/hermes", {}).display, "/usr/bin/hermes");
  // An argument with a space is joined as it is, without quotes, so display is only for reading;
  // args keep "a b.service" as one argument.
  const auto cmd = CommandSpec::direct("s", "systemctl", {"restart", "a b.service"});
  EXPECT_EQ(cmd.display, "systemctl restart a b.service");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"restart", "a b.service"}));
}

TEST(CommandRunner, ExitCodesGiveStatusAndSuccess) {
  struct Case {
    std::string script;
    std::string status;
    bool success;
    int code;
  };
  // Codes from 0 to 255 pass through unchanged, and only 0 counts as success.
  for (const Case& c : std::vector<Case>{{"exit 0", "exit code 0", true, 0},
                                         {"exit 5", "exit code 5", false, 5},
                                         {"exit 255", "exit code 255", false, 255}}) {
    SCOPED_TRACE(c.script);
    const auto result = run_shell(c.script);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(result.exit_code, c.code);
    // A normal exit leaves signal empty, and the status text repeats the code in another wording.
    EXPECT_EQ(result.signal, std::nullopt);
    EXPECT_EQ(result.exit_status_text(), "exit status: " + std::to_string(c.code));
  }
}

TEST(CommandRunner, SignalIsNamed) {
  // $$ is the shell's own pid, so the shell kills itself after one line; output written before the
  // signal is still captured, and no exit code is set.
  const auto result = run_shell("echo before; kill -9 $$");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.exit_code, std::nullopt);
  EXPECT_EQ(result.signal, 9);
  EXPECT_EQ(result.status, "signal: 9 (SIGKILL)");
  EXPECT_EQ(result.stdout_excerpt, "before");
}

// The result is built by hand, so only the text formatting is tested, with no process involved.
TEST(CommandRunner, ExitStatusTextForSignals) {
  CommandResult r;
  r.signal = 11;
  r.core_dumped = true;
  EXPECT_EQ(r.exit_status_text(), "signal: 11 (SIGSEGV) (core dumped)");
  r.signal = 15;
  r.core_dumped = false;
  EXPECT_EQ(r.exit_status_text(), "signal: 15 (SIGTERM)");
  // A real-time signal gets only its number, with no name in parentheses.
  r.signal = SIGRTMIN + 2;
  EXPECT_EQ(r.exit_status_text(), "signal: " + std::to_string(SIGRTMIN + 2));
}

TEST(CommandRunner, LargeOutputOnBothStreamsIsReadWhole) {
  // Far beyond a pipe buffer on each stream, standard error first: reading one
  // stream after the other would stall the child.
  const auto result = run_shell(
      "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 3000000 /dev/zero | tr '\\0' o; "
      "echo; echo tail");
  EXPECT_TRUE(result.success);
  // Each excerpt is cut to 240 characters plus "...", so the final "tail" line never shows; the
  // command finishing at all shows both pipes were drained while it ran.
  EXPECT_EQ(result.stdout_excerpt, repeat("o", 240) + "...");
  EXPECT_EQ(result.stderr_excerpt, repeat("e", 240) + "...");
}

TEST(CommandRunner, InvalidUtf8IsReplaced) {
  // 0xFF and 0xC0 can never appear in valid UTF-8, so each one becomes U+FFFD, the three bytes EF
  // BF BD, and the neighbouring bytes are kept.
  const auto result = run_shell("printf 'a\\377b'; printf '\\300x' >&2");
  EXPECT_EQ(result.stdout_excerpt, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(result.stderr_excerpt, "\xEF\xBF\xBDx");
}

TEST(CommandRunner, StandardInputIsClosed) {
  // read fails only at end of input, so "eof" shows that the child's standard input was closed or
  // empty and not inherited from the test.
  const auto result = run_shell("if read -r line; then echo got; else echo eof; fi");
  EXPECT_EQ(result.stdout_excerpt, "eof");
}

// Every byte value over and over, `size` bytes.
std::string binary_bytes(std::size_t size) {
  std::string out(size, '\0');
  // Multiplying by 7, which shares no factor with 256, makes each run of 256 bytes hold every
  // value once, including NUL and bytes that are invalid in UTF-8.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 7 % 256);
  return out;
}

TEST(CommandRunner, InputIsWrittenAsTheCommandTakesIt) {
  // Far beyond a socket's or pipe's buffer: the rest can only go once the
  // command reads. A command that stops reading early must neither stall the
  // runner nor raise SIGPIPE in it (which would end this test binary).
  const std::string big = binary_bytes(3 * 1024 * 1024);
  struct Case {
    std::string name;
    std::string script;
    std::string input;
    std::string out;
    std::string status;
    // Only the last case shortens this limit; the others finish long before 60 seconds.
    std::chrono::milliseconds limit = std::chrono::seconds(60);
  };
  // In the fourth case the shell closes its input but keeps running, so the runner has to stop
  // writing without a signal and still collect "done". The last case is killed, and its status
  // names the 300 ms limit.
  const std::vector<Case> cases{
      {"read whole and echoed", "cat", big, big, "exit code 0"},
      {"read in part", "head -c 5", big, big.substr(0, 5), "exit code 0"},
      {"not read at all", "exit 3", big, "", "exit code 3"},
      {"closed unread while the command goes on", "exec 0<&-; sleep 0.2; echo done", big, "done\n", "exit code 0"},
      {"empty: at its end at once", "wc -c", "", "0\n", "exit code 0"},
      {"neither read nor exited", "sleep 60", big, "", "timed out after 300 ms, signal: 9 (SIGKILL)",
       std::chrono::milliseconds(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // raw_stdout keeps the output bytes unchanged in stdout_bytes, which binary data needs because
    // decoding would replace invalid bytes.
    auto result = execute_command(CommandSpec::shell("s", c.script), {}, c.limit, OutputCapture::Excerpts,
                                  CommandStreams{.input = c.input, .raw_stdout = true});
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->status, c.status);
    // EXPECT_TRUE with the size as the message keeps a mismatch of megabytes out of the log.
    EXPECT_TRUE(result->stdout_bytes == c.out) << result->stdout_bytes.size() << " bytes";
  }
}

TEST(CommandRunner, RawStandardOutputKeepsEveryByte) {
  const std::string script = "printf 'a\\377\\000\\303(\\n'";
  // Six bytes: a, 0xFF, NUL, a 0xC3 lead byte cut short by '(', and a newline. Decoding turns each
  // of the two bad bytes into a three-byte U+FFFD, so the text is ten bytes long.
  const std::string bytes("a\xff\0\xc3(\n", 6);
  // Full capture fills stdout_text with the whole decoded output instead of an excerpt.
  auto raw = execute_command(CommandSpec::shell("s", script), {}, std::nullopt, OutputCapture::Full,
                             CommandStreams{.input = std::nullopt, .raw_stdout = true});
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->stdout_bytes, bytes);
  // The texts are decoded as ever.
  EXPECT_EQ(raw->stdout_text, std::string("a\xEF\xBF\xBD\0\xEF\xBF\xBD(\n", 10));

  // Without raw_stdout, stdout_bytes stays empty while the decoded text is the same.
  auto decoded = execute_command(CommandSpec::shell("s", script), {}, std::nullopt, OutputCapture::Full);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->stdout_bytes, "");
  EXPECT_EQ(decoded->stdout_text, raw->stdout_text);
}

TEST(CommandRunner, OutputIsCapturedUntilEveryWriterIsDone) {
  // The background subshell keeps a copy of standard output after the shell exits, and capture
  // goes on until the pipe reaches end of file, so "late" arrives 0.2 s later and is kept.
  const auto result = run_shell("(sleep 0.2; echo late) & echo early");
  EXPECT_EQ(result.stdout_excerpt, "early\nlate");
}

TEST(CommandRunner, ChildGetsOnlyTheStandardDescriptors) {
  // Descriptors of the service without close-on-exec (a listening socket, a
  // client connection) must not outlive it in an installer's leftovers.
  const int low = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 0);
  // F_DUPFD takes the lowest free descriptor at or above 200, giving a second open descriptor far
  // from the standard ones; neither one has close-on-exec set.
  const int high = ::fcntl(low, F_DUPFD, 200);
  ASSERT_GE(high, 200);
  // ls lists its own /proc/self/fd, which shows exactly which descriptors the child got.
  auto result = execute_command(CommandSpec::direct("s", "ls", {"/proc/self/fd"}));
  ::close(low);
  ::close(high);
  ASSERT_TRUE(result.has_value());
  // 3 is the one ls opens to read the listing.
  EXPECT_EQ(result->stdout_excerpt, "0\n1\n2\n3");
}

TEST(CommandRunner, EnvironmentIsAddedToTheInheritedOne) {
  ::setenv("TOVI_TEST_INHERITED", "kept", 1);
  ::setenv("TOVI_TEST_OVERRIDDEN", "old", 1);
  // The map overrides a variable that has the same name and adds new ones, while other inherited
  // variables stay as they are.
  const auto result =
      run_shell("echo \"$TOVI_TEST_INHERITED $TOVI_TEST_OVERRIDDEN $TOVI_TEST_ADDED\"",
                {{"TOVI_TEST_OVERRIDDEN", "new"}, {"TOVI_TEST_ADDED", "added"}});
  EXPECT_EQ(result.stdout_excerpt, "kept new added");
}

TEST(CommandRunner, SetupTokenIsNotHandedToChildren) {
  ::setenv("TOVI_HERMES_SETUP_TOKEN", "very-secret", 1);
  // ${VAR-unset} expands to "unset" only when the variable is missing, not when it is empty, so
  // the variable is removed from the child's environment even though this process has it set.
  EXPECT_EQ(run_shell("echo \"${TOVI_HERMES_SETUP_TOKEN-unset}\"").stdout_excerpt, "unset");
  // Only when a caller passes it on purpose.
  EXPECT_EQ(run_shell("echo \"$TOVI_HERMES_SETUP_TOKEN\"", {{"TOVI_HERMES_SETUP_TOKEN", "x"}})
                .stdout_excerpt,
            "x");
}

TEST(CommandRunner, ProgramsWithoutSlashAreFoundOnPath) {
  test::TempDir dir;
  test::FakeProgram fake(dir.path(), "tool");
  fake.on("", 3, "from fake");
  // The fake itself needs the usual tools, so its directory goes first.
  const std::string path = dir.path().string() + ":" + std::getenv("PATH");
  // PATH comes from the map passed here, so looking up a name without a slash searches the
  // temporary directory first.
  auto result = execute_command(CommandSpec::direct("s", "tool", {"a", "b c"}), {{"PATH", path}});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, "exit code 3");
  EXPECT_EQ(result->stdout_excerpt, "from fake");
  // The fake records the arguments of each call; "b c" arrives as one argument, so no shell splits
  // it.
  EXPECT_EQ(fake.calls(), (std::vector<std::vector<std::string>>{{"a", "b c"}}));
}

TEST(CommandRunner, StartFailuresAreIoErrors) {
  test::TempDir dir;
  struct Case {
    std::string program;
    std::map<std::string, std::string> env;
    std::string display;
  };
  // A missing path and a name not found on PATH both give ENOENT, and a directory given as the
  // program gives EACCES; the message shows the system text and the errno value.
  const std::vector<Case> cases{
      {(dir / "missing").string(), {}, "I/O error: No such file or directory (os error 2)"},
      {"no-such-tool", {{"PATH", dir.path().string()}}, "I/O error: No such file or directory (os error 2)"},
      {dir.path().string(), {}, "I/O error: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto result = execute_command(CommandSpec::direct("s", c.program, {}), c.env);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ProvisionerError::Kind::Io);
    EXPECT_EQ(result.error().display(), c.display);
  }
}

TEST(CommandRunner, ChildIsReaped) {
  // One command exits and one kills itself, so both ways a child can end must be waited for.
  run_shell("exit 1");
  run_shell("kill -TERM $$");
  errno = 0;
  // waitpid(-1) with WNOHANG fails with ECHILD only when this process has no children left, so
  // neither shell is left unreaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// An empty handler lets SIGALRM interrupt blocking calls without ending the process, which the
// default action would do.
extern "C" void ignore_alarm(int) {}

TEST(CommandRunner, InterruptedSystemCallsAreRetried) {
  struct sigaction sa {};
  sa.sa_handler = ignore_alarm;  // no SA_RESTART: every wait is interrupted
  ::sigaction(SIGALRM, &sa, nullptr);
  // The timer fires after 1 ms and then every 1 ms, so a 0.3 s command sees about 300
  // interruptions.
  itimerval timer{{0, 1000}, {0, 1000}};
  ::setitimer(ITIMER_REAL, &timer, nullptr);
  const auto result = run_shell("sleep 0.3; echo done; exit 4");
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  // The exit code and output survive the interruptions, and the timer is turned off before these
  // checks run.
  EXPECT_EQ(result.status, "exit code 4");
  EXPECT_EQ(result.stdout_excerpt, "done");
}

TEST(CommandRunner, TimeLimitKillsTheCommandAndWhatItStarted) {
  // The background sleep inherits the output pipe. Capture waits for every writer, so if the sleep
  // outlived the kill, the runner would wait for its full 60 s.
  auto result = execute_command(CommandSpec::shell("s", "sleep 60 & echo started; sleep 60"), {},
                                std::chrono::milliseconds(300));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->timed_out);
  EXPECT_FALSE(result->success);
  // The status joins the limit in milliseconds with the signal that ended the command.
  EXPECT_EQ(result->status, "timed out after 300 ms, signal: 9 (SIGKILL)");
  EXPECT_EQ(result->stdout_excerpt, "started");
}

TEST(CommandRunner, TimeLimitLeavesQuickCommandsAlone) {
  auto result = execute_command(CommandSpec::shell("s", "echo hi"), {}, std::chrono::seconds(60));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(result->status, "exit code 0");
  EXPECT_TRUE(result->success);
}

TEST(TruncateOutput, CutsAt240ScalarValues) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  struct Case {
    std::string input;
    std::string expected;
  };
  // The limit counts code points, not bytes: 240 two-byte é (480 bytes) fit with no ellipsis, and
  // 241 are cut to 240 plus "...". Surrounding whitespace, including the Unicode em space, is
  // trimmed, while inner runs of spaces stay.
  const std::vector<Case> cases{
      {repeat("x", 300), repeat("x", 240) + "..."},
      {"  ok  \n", "ok"},
      {repeat(e, 240), repeat(e, 240)},
      {repeat(e, 241), repeat(e, 240) + "..."},
      {" \t\n", ""},
      {"\xE2\x80\x83" "inner  space\xE2\x80\x83", "inner  space"},  // Unicode em space trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(truncate_output(c.input), c.expected);
  }
}

// The message gives the description, the display and the status in parentheses, and adds standard
// error after a colon only when it is present; standard output never appears.
TEST(CommandFailedError, NamesCommandStatusAndStandardError) {
  CommandResult result;
  result.status = "exit code 5";
  result.stdout_excerpt = "never shown";
  EXPECT_EQ(command_failed_error("systemctl restart for managed Hermes gateway",
                                 "systemctl restart tovi-hermes-gateway.service", result),
            "systemctl restart for managed Hermes gateway command failed: systemctl restart "
            "tovi-hermes-gateway.service (exit code 5)");
  result.stderr_excerpt = "Unit not found.";
  EXPECT_EQ(command_failed_error("Hermes install", "install.sh", result),
            "Hermes install command failed: install.sh (exit code 5): Unit not found.");
}

}  // namespace
}  // namespace tovi::provisioner
