// Live unit health: unit states and journal tails read through the service
// manager's tools, every failure (a missing program, a unit the tools do not
// know, a command that never ends) turned into a note instead of an error.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "common/io_error.hpp"
#include "local_api/troubleshooting/service_health.hpp"
#include "support/fake_system_tools.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tovi::test;
using namespace tovi::api;
using tovi::common::errno_text;
using tovi::json::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Commands that hang get the short limit; the others a limit no fake comes
// near, also with many of them started at once on a busy machine.
constexpr auto kShortLimit = 300ms;
// Any case whose script equals this text is treated as the hanging one: the loops below choose the
// short limit by comparing against it, so the two must stay identical.
constexpr auto kAmpleLimit = 10s;
constexpr std::string_view kHang = "sleep 30";

// Gone, or a zombie nobody has reaped yet.
bool process_gone(pid_t pid) {
  // If the stat file is gone or unreadable, the process has already been reaped, so that counts as
  // gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  // The state letter sits after the last ')', because the command name in parentheses may itself
  // contain ')'. In "123 (sleep) Z 1 ...", close points at ')', close + 1 is the space and close +
  // 2 is 'Z'.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A SIGKILL is delivered soon but not at once; wait for it with a generous bound.
bool eventually_gone(pid_t pid) {
  // This polls up to 500 times at 10 ms each, so it gives up after roughly 5 s.
  for (int i = 0; i < 500; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// value() throws if the unit is not in the table, so pass only table units here.
std::string restart_note(std::string_view unit) {
  return std::string(troubleshooting_service_spec_by_unit(unit).value().restart_note);
}

// Each instance has its own temp dir, with the fake tools in its bin dir. The config member is
// declared after both fakes because make_config reads their paths during member initialisation.
struct ToolsFixture {
  TempDir dir;
  fs::path bin = dir / "bin";
  FakeSystemctl systemctl{bin};
  FakeJournalctl journalctl{bin};
  RecoveryConfig config = make_config();

  RecoveryConfig make_config() const {
    // Every other path of the config is rooted under dir/root, inside the temp dir.
    RecoveryConfig c = RecoveryConfig::under_root(dir.path() / "root");
    c.systemctl_program = systemctl.path().string();
    c.journalctl_program = journalctl.path().string();
    // This is the default for every test; only the hang cases lower it, so the other fakes are
    // never cut off on a slow machine.
    c.diagnostic_command_limit = kAmpleLimit;
    return c;
  }

  // No fake is ever created under this name, so starting it fails with ENOENT.
  std::string missing_program() const { return (bin / "no-such-program").string(); }

  // A script that starts a child which outlives it unless its group is
  // killed, leaving the child's pid in `pid_file`, and then waits forever.
  static std::string hang_script(const fs::path& pid_file) {
    // $! is the pid of the background sleep, and it is written before the wait. Killing only the
    // shell would leave that sleep alive for 30 s, which is why eventually_gone on this pid shows
    // that the whole group was killed.
    return "sleep 30 & echo $! > '" + pid_file.string() + "'; wait\n";
  }
};

// The table has exactly six entries in a fixed order, and lookup is an exact byte match: there is
// no case folding, no trimming and no suffix completion.
TEST(ServiceHealthTable, LookupMatchesTheUnitExactly) {
  ASSERT_EQ(kTroubleshootingServices.size(), 6u);
  const std::string_view units[] = {"tovi-hermes-ble.service", "tovi-hermes-local-api.service",
                                    "tovi-hermes-daemon.service", "tovi-hermes-gateway.service",
                                    "nginx.service", "avahi-daemon.service"};
  for (std::size_t i = 0; i < kTroubleshootingServices.size(); ++i) {
    EXPECT_EQ(kTroubleshootingServices[i].unit, units[i]);
    EXPECT_TRUE(kTroubleshootingServices[i].restart_supported);
    const auto found = troubleshooting_service_spec_by_unit(units[i]);
    ASSERT_TRUE(found.has_value()) << units[i];
    EXPECT_EQ(found->label, kTroubleshootingServices[i].label);
  }
  EXPECT_EQ(troubleshooting_service_spec_by_unit("nginx.service")->label, "Nginx");

  // Each string here differs from a real unit only by case, surrounding whitespace, a missing
  // suffix or a trailing newline, and each must miss.
  for (std::string_view unknown : {"", "NGINX.service", " nginx.service", "nginx.service ", "nginx",
                                   "sshd.service", "nginx.service\n"}) {
    EXPECT_FALSE(troubleshooting_service_spec_by_unit(unknown).has_value()) << '"' << unknown << '"';
  }
}

// A non-zero exit status (7 here) still counts as a successful capture. Only failing to run the
// program produces an error.
TEST(ServiceHealthCapture, KeepsBothOutputsWholeAndTrimmedWhateverTheExitStatus) {
  ToolsFixture f;
  const std::string long_line(600, 'x');
  // Stdout gets a leading blank line, indentation and a trailing blank line; stderr gets the
  // invalid byte 0xff. Trimming keeps the inner newline and the 600-character line whole, and the
  // bad byte comes back as U+FFFD (EF BF BD).
  f.systemctl.program().script("show", "printf '\\n  first\\n" + long_line + "\\n\\n'; printf ' \\xff oops \\n' >&2; exit 7\n");

  const auto captured = capture_command_output(f.config.systemctl_program, {"show", "x"}, 10s);
  ASSERT_TRUE(captured.has_value()) << captured.error().text;
  EXPECT_EQ(captured->stdout_text, "first\n" + long_line);
  EXPECT_EQ(captured->stderr_text, "\xEF\xBF\xBD oops");

  const auto missing = capture_command_output(f.missing_program(), {"show"}, 10s);
  ASSERT_FALSE(missing.has_value());
  // The error text for a missing program is exactly the errno text, with no prefix.
  EXPECT_EQ(missing.error().text, errno_text(ENOENT));
}

TEST(ServiceHealthStates, StateIsTheFirstNonEmptyLineOfStdoutThenStderr) {
  struct Case {
    std::string name;
    std::string script;  // empty: the program is missing
    std::string state;
    std::optional<std::string> detail;
  };
  const std::string unit = "nginx.service";
  // The state comes from stdout if it has any non-blank line, otherwise from stderr, and is
  // "unknown" if neither has one. A missing program or a timeout gives "unknown" plus a detail of
  // the form "<verb> unavailable for <unit>: <reason>".
  const std::vector<Case> cases{
      {"active", "echo active", "active", std::nullopt},
      {"failed unit, failure status", "echo failed; exit 3", "failed", std::nullopt},
      {"blank lines and carriage returns", "printf '\\r\\n   \\r\\n  inactive \\r\\nactive\\r\\n'; exit 3",
       "inactive", std::nullopt},
      {"only standard error", "echo >&2; echo 'Failed to get unit file state for nginx.service: No such file' >&2; exit 4",
       "Failed to get unit file state for nginx.service: No such file", std::nullopt},
      {"stdout wins over stderr", "echo enabled; echo warning >&2", "enabled", std::nullopt},
      {"no output at all", "exit 1", "unknown", std::nullopt},
      {"missing program", "", "unknown",
       "is-active unavailable for nginx.service: " + errno_text(ENOENT)},
      {"never exits", std::string(kHang), "unknown", "is-active unavailable for nginx.service: timed out after 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps calls() limited to this case's single invocation.
    ToolsFixture f;
    std::string program = f.config.systemctl_program;
    if (c.script.empty()) {
      program = f.missing_program();
    } else {
      f.systemctl.program().script("is-active", c.script);
    }
    // Only the hanging script gets the 300 ms limit; that limit is what produces "timed out after
    // 300 ms" in its detail.
    const ServiceState state = read_service_state(program, "is-active", unit, c.script == kHang ? kShortLimit : kAmpleLimit);
    EXPECT_EQ(state.state, c.state);
    EXPECT_EQ(state.detail, c.detail);
    // When the program is missing, the fake is never started, so there are no calls to check.
    if (!c.script.empty()) {
      const auto calls = f.systemctl.calls();
      ASSERT_EQ(calls.size(), 1u);
      // The tool gets exactly two arguments: the verb, then the unit.
      EXPECT_EQ(calls[0], (std::vector<std::string>{"is-active", unit}));
    }
  }
}

TEST(ServiceHealthStates, TimedOutCommandTakesItsWholeProcessGroupWithIt) {
  ToolsFixture f;
  const fs::path pid_file = f.dir / "sleeper.pid";
  f.systemctl.program().script("is-enabled", ToolsFixture::hang_script(pid_file));

  const ServiceState state = read_service_state(f.config.systemctl_program, "is-enabled", "nginx.service", kShortLimit);
  EXPECT_EQ(state.state, "unknown");
  EXPECT_EQ(state.detail, "is-enabled unavailable for nginx.service: timed out after 300 ms");

  // The pid file exists only if the script reached its background sleep before the timeout, so a
  // missing file means the group check proved nothing.
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t sleeper = std::stoi(read_file(pid_file));
  EXPECT_TRUE(eventually_gone(sleeper));
  // This kills any leftover sleeper so it does not outlive the test, even when the expectation
  // above has failed.
  if (!process_gone(sleeper)) ::kill(sleeper, SIGKILL);
}

// Journal lines are trimmed and blank ones are dropped. Lines carrying token or key assignments
// become "<redacted>", long lines stay whole, and the journal's order is kept.
TEST(ServiceHealthJournal, RecentLogsAreTrimmedNonEmptyRedactedLinesInOrder) {
  ToolsFixture f;
  const std::string long_line = "2024-05-01T10:00:03+0000 pi nginx[42]: " + std::string(400, 'y');
  f.journalctl.set_lines("nginx.service", {"  2024-05-01T10:00:00+0000 pi nginx[42]: starting  ",
                                           "",
                                           "   \t",
                                           "2024-05-01T10:00:01+0000 pi nginx[42]: bot ToKeN=123:abc\r",
                                           "2024-05-01T10:00:02+0000 pi nginx[42]: api_key sk-live",
                                           long_line,
                                           "2024-05-01T10:00:04+0000 pi nginx[42]: ready"});

  const ServiceDiagnostics d = collect_single_service_diagnostics(f.config, *troubleshooting_service_spec_by_unit("nginx.service"));
  EXPECT_EQ(d.recent_logs, (std::vector<std::string>{"2024-05-01T10:00:00+0000 pi nginx[42]: starting",
                                                      "<redacted>", "<redacted>", long_line,
                                                      "2024-05-01T10:00:04+0000 pi nginx[42]: ready"}));
  // When logs were found and both states read cleanly, the note is the restart note alone.
  EXPECT_EQ(d.note, restart_note("nginx.service"));
  // Exactly one journal call is made, with a fixed line count, no pager and ISO timestamps.
  EXPECT_EQ(f.journalctl.calls(), (std::vector<std::vector<std::string>>{
                                      {"--unit", "nginx.service", "--lines", "6", "--no-pager", "--output", "short-iso"}}));
}

TEST(ServiceHealthJournal, NoLogsBecomeTheLogNote) {
  struct Case {
    std::string name;
    std::string script;  // empty: the program is missing
    std::string log_note;
  };
  // An empty or all-blank result gives "No recent logs available". A stderr reason uses its first
  // non-blank line, trimmed. A missing program or a timeout gives "Recent logs unavailable" with
  // the reason.
  const std::vector<Case> cases{
      {"nothing printed", "exit 0", "No recent logs available for nginx.service."},
      {"only blank lines", "printf '\\n  \\n\\r\\n'", "No recent logs available for nginx.service."},
      {"reason on stderr", "echo '   ' >&2; echo ' No journal files were found. ' >&2; echo second >&2; exit 1",
       "Recent logs unavailable for nginx.service: No journal files were found."},
      {"missing program", "", "Recent logs unavailable for nginx.service: " + errno_text(ENOENT)},
      {"never exits", std::string(kHang), "Recent logs unavailable for nginx.service: timed out after 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolsFixture f;
    // Both states are set to healthy values so that only the log part of the note varies between
    // cases.
    f.systemctl.set_active("nginx.service", true).set_enabled("nginx.service", true);
    if (c.script == kHang) f.config.diagnostic_command_limit = kShortLimit;
    if (c.script.empty()) {
      f.config.journalctl_program = f.missing_program();
    } else {
      f.journalctl.program().script("", c.script);
    }
    const ServiceDiagnostics d = collect_single_service_diagnostics(f.config, *troubleshooting_service_spec_by_unit("nginx.service"));
    EXPECT_TRUE(d.recent_logs.empty());
    EXPECT_EQ(d.active_state, "active");
    EXPECT_EQ(d.enabled_state, "enabled");
    // The log note is appended to the restart note after a single space.
    EXPECT_EQ(d.note, restart_note("nginx.service") + " " + c.log_note);
  }
}

TEST(ServiceHealthCollection, EveryUnitInTableOrderWhateverItsToolsDo) {
  ToolsFixture f;
  // Long enough for 17 commands started together, short enough to wait out the hung one.
  f.config.diagnostic_command_limit = 3s;
  const fs::path pid_file = f.dir / "hung-is-active.pid";
  // In these scripts $1 is the verb and $2 is the unit, so each unit gets its own scripted answer.
  f.systemctl.program().script("is-active", R"SH(
case "$2" in
  tovi-hermes-ble.service|tovi-hermes-local-api.service) echo active ;;
  tovi-hermes-gateway.service) echo failed; exit 3 ;;
  avahi-daemon.service) )SH" + ToolsFixture::hang_script(pid_file) + R"SH( ;;
  *) echo inactive; exit 3 ;;
esac
)SH");
  f.systemctl.program().script("is-enabled", R"SH(
case "$2" in
  tovi-hermes-ble.service|tovi-hermes-gateway.service) echo enabled ;;
  nginx.service) echo "Failed to get unit file state for nginx.service: No such file or directory" >&2; exit 1 ;;
  *) echo disabled; exit 1 ;;
esac
)SH");
  f.journalctl.set_lines("tovi-hermes-ble.service", {"ble up"});
  f.journalctl.set_lines("tovi-hermes-gateway.service", {"gateway crashed", "password=hunter2"});

  // Every unit in the table is collected, including the one whose is-active call hangs until the
  // limit.
  const auto rows = collect_service_diagnostics(f.config);

  struct Expected {
    std::string_view unit, active, enabled;
    std::vector<std::string> logs;
    std::string extra_note;
  };
  // Notes are built in a fixed order: the restart note, then any is-active or is-enabled detail,
  // then the log note. The avahi row shows this order with two parts appended.
  const std::vector<Expected> expected{
      {"tovi-hermes-ble.service", "active", "enabled", {"ble up"}, ""},
      {"tovi-hermes-local-api.service", "active", "disabled", {},
       " No recent logs available for tovi-hermes-local-api.service."},
      {"tovi-hermes-daemon.service", "inactive", "disabled", {},
       " No recent logs available for tovi-hermes-daemon.service."},
      {"tovi-hermes-gateway.service", "failed", "enabled", {"gateway crashed", "<redacted>"}, ""},
      {"nginx.service", "inactive", "Failed to get unit file state for nginx.service: No such file or directory", {},
       " No recent logs available for nginx.service."},
      {"avahi-daemon.service", "unknown", "disabled", {},
       " is-active unavailable for avahi-daemon.service: timed out after 3 s"
       " No recent logs available for avahi-daemon.service."},
  };
  // The rows come back in table order, one per table entry, so index i matches
  // kTroubleshootingServices[i].
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(expected[i].unit);
    EXPECT_EQ(rows[i].unit, expected[i].unit);
    EXPECT_EQ(rows[i].label, kTroubleshootingServices[i].label);
    EXPECT_TRUE(rows[i].restart_supported);
    EXPECT_EQ(rows[i].active_state, expected[i].active);
    EXPECT_EQ(rows[i].enabled_state, expected[i].enabled);
    EXPECT_EQ(rows[i].recent_logs, expected[i].logs);
    EXPECT_EQ(rows[i].note, restart_note(expected[i].unit) + expected[i].extra_note);
  }
  // The hung is-active script's background child must also be gone, which shows the timeout kill
  // reached its process group here too.
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t sleeper = std::stoi(read_file(pid_file));
  EXPECT_TRUE(eventually_gone(sleeper));
  if (!process_gone(sleeper)) ::kill(sleeper, SIGKILL);
}

TEST(ServiceHealthCollection, MissingServiceManagerLeavesUnknownStatesAndBothDetails) {
  ToolsFixture f;
  f.config.systemctl_program = f.missing_program();
  f.journalctl.set_lines("nginx.service", {"line"});

  // With systemctl missing, the journal is still read, so nginx keeps its one log line.
  const auto rows = collect_service_diagnostics(f.config);
  ASSERT_EQ(rows.size(), 6u);
  // Index 4 is nginx because rows follow table order.
  const auto& nginx = rows[4];
  EXPECT_EQ(nginx.active_state, "unknown");
  EXPECT_EQ(nginx.enabled_state, "unknown");
  // Both missing-program details are appended, is-active before is-enabled, each after a single
  // space.
  EXPECT_EQ(nginx.note, restart_note("nginx.service") + " is-active unavailable for nginx.service: " +
                            errno_text(ENOENT) + " is-enabled unavailable for nginx.service: " + errno_text(ENOENT));

  // The JSON keys appear in this fixed order. The note is encoded through Json so that any
  // characters it contains are escaped as the serialiser would escape them.
  EXPECT_EQ(tovi::json::to_compact(Json(nginx)),
            R"({"unit":"nginx.service","label":"Nginx","active_state":"unknown","enabled_state":"unknown",)"
            R"("restart_supported":true,"recent_logs":["line"],"note":)" +
                Json(*nginx.note).dump() + "}");
}

// A spec that is not in the table can be passed directly. With an empty restart note and nothing
// else to add, the note serialises as null, not as an empty string.
TEST(ServiceHealthCollection, RowWithNothingToSayHasANullNote) {
  ToolsFixture f;
  f.systemctl.set_active("quiet.service", true).set_enabled("quiet.service", true);
  f.journalctl.set_lines("quiet.service", {"all good"});
  const TroubleshootingServiceSpec quiet{"quiet.service", "Quiet", true, ""};

  const ServiceDiagnostics d = collect_single_service_diagnostics(f.config, quiet);
  EXPECT_EQ(tovi::json::to_compact(Json(d)),
            R"({"unit":"quiet.service","label":"Quiet","active_state":"active","enabled_state":"enabled",)"
            R"("restart_supported":true,"recent_logs":["all good"],"note":null})");
}

}  // namespace
