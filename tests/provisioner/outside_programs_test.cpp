// The fakes of the outside programs, driven through the engine's runner the
// way the steps will drive them.

#include <gtest/gtest.h>

#include "provisioner/command_runner.hpp"
#include "provisioner/runtime/systemctl.hpp"
#include "support/fake_hermes.hpp"
#include "support/fake_system_tools.hpp"
#include "support/temp_dir.hpp"

namespace tovi::provisioner {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

// Runs a program through execute_command the way a step would, under the label 'test' and with the
// given environment map. A failure to run fails the current test and returns a default
// CommandResult, so later checks compare against empty fields instead of crashing.
CommandResult run(const fs::path& program, std::vector<std::string> args,
                  const std::map<std::string, std::string>& env = {}) {
  auto result = execute_command(CommandSpec::direct("test", program.string(), std::move(args)), env);
  EXPECT_TRUE(result.has_value());
  return result.value_or(CommandResult{});
}

TEST(FakeSystemctl, KeepsUnitStateAcrossVerbs) {
  test::TempDir dir;
  test::FakeSystemctl systemctl(dir.path());
  const auto bin = systemctl.path();
  const std::string unit = "tovi-hermes-gateway.service";

  // Before any verb the fake reports a unit as inactive, with exit code 3 and 'inactive' on
  // stdout; status comes back as text, not a number.
  auto active = run(bin, {"is-active", unit});
  EXPECT_EQ(active.status, "exit code 3");
  EXPECT_EQ(active.stdout_excerpt, "inactive");

  // A value here means the verb ran and exited successfully.
  ASSERT_TRUE(run_systemctl_command(bin.string(), {"enable", unit}, "enable").has_value());
  ASSERT_TRUE(run_systemctl_command(bin.string(), {"--no-block", "restart", unit}, "restart").has_value());
  // Enable and restart leave the fake's stored state active, which shows both directly and through
  // is-active, is-enabled and status.
  EXPECT_TRUE(systemctl.is_active(unit));
  EXPECT_EQ(run(bin, {"is-active", unit}).stdout_excerpt, "active");
  EXPECT_EQ(run(bin, {"is-enabled", unit}).status, "exit code 0");
  EXPECT_TRUE(run(bin, {"status", "--no-pager", "--full", unit}).stdout_excerpt.ends_with("active (running)"));

  ASSERT_TRUE(run_systemctl_command(bin.string(), {"stop", unit}, "stop").has_value());
  // Disable goes through the best-effort helper; together with the stop it leaves the unit
  // inactive and disabled.
  ASSERT_TRUE(run_best_effort_systemctl_command(bin.string(), {"disable", unit}).has_value());
  EXPECT_FALSE(systemctl.is_active(unit));
  EXPECT_EQ(run(bin, {"is-enabled", unit}).stdout_excerpt, "disabled");

  // Sets the state from the test side. Only program calls are recorded, as the calls_with check
  // below shows with its single stop.
  systemctl.set_active("other.service", true);
  EXPECT_EQ(run(bin, {"is-active", "other.service"}).status, "exit code 0");
  EXPECT_EQ(systemctl.calls_with("stop"), (Calls{{"stop", unit}}));
}

TEST(FakeSystemctl, VerbAnswersAndPerCallAnswers) {
  test::TempDir dir;
  test::FakeSystemctl systemctl(dir.path());
  // Every daemon-reload call now exits 1 with empty stdout and 'Access denied' on stderr, whatever
  // the unit state.
  systemctl.on("daemon-reload", 1, "", "Access denied");
  auto reload = run_systemctl_command(systemctl.path().string(), {"daemon-reload"}, "systemctl daemon-reload");
  ASSERT_FALSE(reload.has_value());
  // The error text ends with the exit status in parentheses, followed by stderr.
  EXPECT_TRUE(reload.error().text.ends_with("(exit code 1): Access denied"));

  // The second is-active call says active, the others fall back to the unit state.
  systemctl.program().on_call("is-active", 2, 0, "active\n");
  // Calls 1 and 3 have no per-call answer and read the state of 'gw', which was never started.
  EXPECT_EQ(run(systemctl.path(), {"is-active", "gw"}).stdout_excerpt, "inactive");
  EXPECT_EQ(run(systemctl.path(), {"is-active", "gw"}).stdout_excerpt, "active");
  EXPECT_EQ(run(systemctl.path(), {"is-active", "gw"}).stdout_excerpt, "inactive");
}

TEST(FakeJournalctl, PrintsTheLinesOfTheNamedUnit) {
  test::TempDir dir;
  test::FakeJournalctl journalctl(dir.path());
  // Lines are stored per unit, and the output shows them joined by a newline.
  journalctl.set_lines("a.service", {"2026-01-01T00:00:00+0000 host a[1]: one", "two"});
  const std::vector<std::string> args{"--unit", "a.service", "--lines", "6", "--no-pager", "--output", "short-iso"};
  EXPECT_EQ(run(journalctl.path(), args).stdout_excerpt, "2026-01-01T00:00:00+0000 host a[1]: one\ntwo");
  // A unit with no stored lines prints nothing.
  EXPECT_EQ(run(journalctl.path(), {"--unit", "b.service"}).stdout_excerpt, "");
  // Calls keep the full argument list in order, options included.
  EXPECT_EQ(journalctl.calls().front(), args);
}

TEST(FakeNetworkTools, RecordAndAnswer) {
  test::TempDir dir;
  auto systemd_run = test::make_fake_systemd_run(dir.path());
  auto nmcli = test::make_fake_nmcli(dir.path());
  auto wpa_cli = test::make_fake_wpa_cli(dir.path());
  // The answer is keyed by the first argument, so 'connection delete wifi' exits 10 with that
  // stderr. The other two fakes have no answer set and exit 0.
  nmcli.on("connection", 10, "", "Error: unknown connection");
  EXPECT_EQ(run(systemd_run.path(), {"--unit", "x", "--collect"}).status, "exit code 0");
  EXPECT_EQ(run(nmcli.path(), {"connection", "delete", "wifi"}).stderr_excerpt, "Error: unknown connection");
  EXPECT_EQ(run(wpa_cli.path(), {"-i", "wlan0", "reconfigure"}).status, "exit code 0");
  // wpa_cli records exactly one call, with its arguments.
  EXPECT_EQ(wpa_cli.calls(), (Calls{{"-i", "wlan0", "reconfigure"}}));
}

TEST(FakeHermes, InstallerLaysOutARecordingBinary) {
  test::TempDir dir;
  const fs::path runtime = dir / "setup" / "runtime" / "hermes";
  // The runtime paths each child receives; the installer's layout below is placed under
  // TOVI_HERMES_RUNTIME_ROOT.
  const std::map<std::string, std::string> env{{"HOME", runtime.string()},
                                               {"HERMES_HOME", (runtime / "data").string()},
                                               {"HERMES_INSTALL_DIR", (runtime / "hermes-agent").string()},
                                               {"TOVI_HERMES_RUNTIME_ROOT", runtime.string()}};
  test::FakeHermesBinary hermes(dir / "fakes");
  // The installer is given the binary fake, and calls to the copy it installs are recorded by that
  // same fake, as hermes.calls() shows below.
  test::FakeHermesInstaller installer(dir / "fakes", hermes);
  // VenvBin puts the binary at hermes-agent/venv/bin/hermes under the runtime root.
  installer.lays_out(test::HermesLayout::VenvBin);

  ::setenv("TOVI_HERMES_SETUP_TOKEN", "t0ken", 1);
  EXPECT_TRUE(run(installer.path(), {}, env).success);
  // One call with an empty argument list.
  EXPECT_EQ(installer.calls(), (Calls{{}}));
  EXPECT_EQ(installer.call_environment(0).at("TOVI_HERMES_RUNTIME_ROOT"), runtime.string());
  EXPECT_FALSE(installer.call_environment(0).contains("TOVI_HERMES_SETUP_TOKEN"));
  EXPECT_TRUE(fs::is_directory(runtime / "hermes-agent"));

  const fs::path installed = runtime / "hermes-agent" / "venv" / "bin" / "hermes";
  ASSERT_TRUE(fs::is_regular_file(installed));
  EXPECT_EQ(test::file_mode(installed), 0755u);
  EXPECT_EQ(run(installed, {"--version"}, env).stdout_excerpt, test::FakeHermesBinary::kVersionLine);
  EXPECT_TRUE(run(installed, {"config", "set", "model.default", "m1"}, env).success);
  EXPECT_EQ(hermes.calls(), (Calls{{"--version"}, {"config", "set", "model.default", "m1"}}));
  EXPECT_EQ(hermes.config_sets(), (std::vector<std::pair<std::string, std::string>>{{"model.default", "m1"}}));
  // Index 1 is the config set call; HERMES_HOME from the map reached it.
  EXPECT_EQ(hermes.call_environment(1).at("HERMES_HOME"), (runtime / "data").string());
}

TEST(FakeHermes, InstallerFailureAndEmptyLayout) {
  test::TempDir dir;
  const fs::path runtime = dir / "runtime";
  test::FakeHermesBinary hermes(dir / "fakes");
  test::FakeHermesInstaller installer(dir / "fakes", hermes);
  // None lays out nothing. exits_with chains on the same installer and fixes the exit code, stdout
  // and stderr.
  installer.lays_out(test::HermesLayout::None).exits_with(7, "half done", "disk full");
  const auto result = run(installer.path(), {}, {{"TOVI_HERMES_RUNTIME_ROOT", runtime.string()}});
  EXPECT_EQ(result.status, "exit code 7");
  EXPECT_EQ(result.stdout_excerpt, "half done");
  EXPECT_EQ(result.stderr_excerpt, "disk full");
  // A failed run with None creates no .local directory under the runtime root.
  EXPECT_FALSE(fs::exists(runtime / ".local"));
}

}  // namespace
}  // namespace tovi::provisioner
