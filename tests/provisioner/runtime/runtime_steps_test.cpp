/*
 * Exercises the three runtime steps in the order they are used. prepare_hermes_runtime lays out
 * the private tree and writes the config preview and the install context. install_hermes_core runs
 * an installer command or hook and writes a receipt. verify_hermes_install runs a health check and
 * writes a verification receipt; when a runtime binary is present it also applies the CLI group
 * and writes the CLI wrapper. Every test starts from a fixture that has already run the prepare
 * step in a fresh temporary directory, with fake Hermes binary and installer programs that record
 * their calls.
 */
#include "provisioner/runtime/runtime_steps.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/json.hpp"
#include "provisioner/runtime/cli_wrapper.hpp"
#include "provisioner/runtime/runtime.hpp"
#include "runtime_fixture.hpp"
#include "sample_input.hpp"
#include "support/fake_hermes.hpp"
#include "support/temp_dir.hpp"

namespace tovi::provisioner {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using Calls = std::vector<std::vector<std::string>>;

// Parses a whole file as JSON; every receipt, preview and context check below reads its file
// through this.
json::Json read_json(const fs::path& path) { return json::Json::parse(test::read_file(path)); }

// Keys come back in the order items() yields them. The expected lists below are not sorted, so
// these checks also fix the order in which members are written.
std::vector<std::string> keys_of(const json::Json& j) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  return keys;
}

// Members are initialised in declaration order, and that order matters: p, hermes and installer
// are built from dir, and installer is also built from hermes. The CLI group variable is cleared
// for each test, so group handling happens only where a test sets it.
class RuntimeSteps : public ::testing::Test {
 protected:
  // The prepare step runs first so that install and verify find the runtime tree, preview and
  // context already in place. A failure here aborts the test.
  void SetUp() override {
    ASSERT_TRUE(prepare_hermes_runtime(p, testing::telegram_input(), kFingerprint).has_value());
  }

  // The path where the given install layout puts the hermes binary, inside the runtime root.
  fs::path runtime_path(test::HermesLayout layout) const {
    return p.paths.runtime_root_dir / test::hermes_layout_path(layout);
  }
  // Stands in for an installer by copying the fake binary into that layout.
  // std::filesystem::copy_file throws if the target already exists, so each layout can be
  // installed only once per test.
  void install_binary(test::HermesLayout layout) const {
    fs::create_directories(runtime_path(layout).parent_path());
    fs::copy_file(hermes.path(), runtime_path(layout));
  }

  // Passed to every step and expected back as draft_fingerprint in the files they write.
  static constexpr std::uint64_t kFingerprint = 0xfeedu;
  test::TempDir dir;
  Provisioner p = testing::provisioner_under(dir.path());
  test::FakeHermesBinary hermes{dir / "fakes"};
  test::FakeHermesInstaller installer{dir / "fakes", hermes};
  // Clears TOVI_HERMES_CLI_GROUP for the test's lifetime, so the prepare step in SetUp and every
  // later step run without a configured CLI group.
  ScopedEnv no_group{"TOVI_HERMES_CLI_GROUP", std::nullopt};
};

TEST_F(RuntimeSteps, PrepareLaysOutThePrivateTreeAndItsFiles) {
  const auto& paths = p.paths;
  for (const auto& d : {paths.runtime_root_dir, paths.runtime_config_dir, paths.runtime_data_dir,
                        paths.runtime_logs_dir, paths.runtime_secrets_dir}) {
    EXPECT_EQ(test::file_mode(d), 0750u) << d;
  }
  // Parents created on the way keep the default mode.
  EXPECT_EQ(test::file_mode(paths.state_root / "runtime"), 0777u & ~[] {
    // The umask can only be read by setting it, so the lambda sets 0 and then puts the old mask
    // back. With a mask of 022 the expected mode is 0777 & ~022 = 0755.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<unsigned>(mask);
  }());

  // The preview's gateway map is keyed by gateway id. The sample Telegram input is expected to
  // hold a gateway with id tg.
  const auto preview = read_json(paths.generated_config_path);
  EXPECT_EQ(preview["draft_fingerprint"], kFingerprint);
  EXPECT_EQ(preview["gateways"]["tg"]["kind"], "telegram");
  EXPECT_EQ(test::file_mode(paths.generated_config_path), 0640u);

  const auto context = read_json(paths.install_context_path);
  // Exactly these thirteen keys, in this order. Adding, dropping or reordering a member fails
  // here.
  EXPECT_EQ(keys_of(context),
            (std::vector<std::string>{"version", "draft_fingerprint", "generated_at_unix", "runtime_root_dir",
                                      "generated_config_path", "phase3_plan_path", "phase3_secret_bundle_path",
                                      "phase3_secret_key_path", "phase3_config_preview_path", "install_receipt_path",
                                      "install_verification_path", "provider_validation_path",
                                      "gateway_validation_path"}));
  EXPECT_EQ(context["version"], 1);
  EXPECT_EQ(context["draft_fingerprint"], kFingerprint);
  EXPECT_EQ(context["runtime_root_dir"], paths.runtime_root_dir.string());
  EXPECT_EQ(context["phase3_secret_key_path"], paths.secret_key_path.string());
  EXPECT_EQ(context["gateway_validation_path"], paths.gateway_validation_path.string());
  EXPECT_EQ(test::file_mode(paths.install_context_path), 0640u);

  // Running again replaces the files and accepts the directories.
  fs::permissions(paths.runtime_logs_dir, fs::perms(0700));
  // The new fingerprint tells the rewritten context apart from the first one. The logs directory
  // was loosened to 0700 and must come back as 0750, which shows that existing directories get
  // their mode reapplied rather than being rejected.
  auto again = prepare_hermes_runtime(p, testing::telegram_input(), kFingerprint + 1);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->is_completed());
  EXPECT_EQ(test::file_mode(paths.runtime_logs_dir), 0750u);
  EXPECT_EQ(read_json(paths.install_context_path)["draft_fingerprint"], kFingerprint + 1);
}

TEST_F(RuntimeSteps, InstallPrefersTheCommandOverTheHook) {
  fs::create_directories(p.config.install_hook_path.parent_path());
  // A runnable hook is put in place, so the test shows that the configured command wins even when
  // the hook could run.
  fs::copy_file(installer.path(), p.config.install_hook_path);
  // Shell syntax works, and the command sees the runtime environment.
  p.config.install_command = "test -n \"$HERMES_INSTALL_DIR\" && " + shell_single_quote(installer.path().string()) +
                             " | tr a-z A-Z";
  // The fake installer prints "installed" and exits 0. The tr in the command upper-cases that
  // output, which is why the receipt's excerpt reads INSTALLED.
  installer.exits_with(0, "installed");

  auto outcome = install_hermes_core(p, kFingerprint);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_TRUE(outcome->is_completed());
  // One recorded call, made with HERMES_HOME set to the runtime data directory, shows the command
  // ran once with the runtime environment.
  ASSERT_EQ(installer.calls().size(), 1u);
  EXPECT_EQ(installer.call_environment(0).at("HERMES_HOME"), p.paths.runtime_data_dir.string());
  // Relies on the fake installer's default layout putting the binary at the LocalBin path.
  EXPECT_TRUE(fs::is_regular_file(runtime_path(test::HermesLayout::LocalBin)));

  const auto receipt = read_json(p.paths.install_receipt_path);
  // Ten receipt keys, in this exact order.
  EXPECT_EQ(keys_of(receipt), (std::vector<std::string>{"version", "draft_fingerprint", "executed_at_unix", "phase",
                                                        "command_source", "command", "success", "status",
                                                        "stdout_excerpt", "stderr_excerpt"}));
  EXPECT_EQ(receipt["phase"], "install");
  EXPECT_EQ(receipt["command_source"], "configured installer command");
  // The receipt records the command text as configured, with the pipe and quoting intact.
  EXPECT_EQ(receipt["command"], *p.config.install_command);
  EXPECT_EQ(receipt["success"], true);
  EXPECT_EQ(receipt["status"], "exit code 0");
  EXPECT_EQ(receipt["stdout_excerpt"], "INSTALLED");
  EXPECT_EQ(test::file_mode(p.paths.install_receipt_path), 0640u);
}

TEST_F(RuntimeSteps, InstallRunsTheHookAndRecordsAFailure) {
  // With no install command set, the hook path is used. Pointing it at the fake installer lets its
  // calls be observed.
  p.config.install_hook_path = installer.path();
  // With layout None no binary appears. The hook prints to both streams and exits 7, and its
  // stderr ends in a newline.
  installer.lays_out(test::HermesLayout::None).exits_with(7, "half done", "disk full\n");

  auto outcome = install_hermes_core(p, kFingerprint);
  ASSERT_FALSE(outcome.has_value());
  // The error quotes the hook path, the exit status and stderr with its trailing newline trimmed.
  // Stdout appears only in the receipt.
  EXPECT_EQ(outcome.error(), ProvisionerError::message("Hermes install command failed: " + installer.path().string() +
                                                       " (exit code 7): disk full"));
  // A single call with no arguments: the hook is run bare.
  EXPECT_EQ(installer.calls(), (Calls{{}}));
  const auto receipt = read_json(p.paths.install_receipt_path);
  EXPECT_EQ(receipt["command_source"], "installer hook path");
  EXPECT_EQ(receipt["command"], installer.path().string());
  EXPECT_EQ(receipt["success"], false);
  EXPECT_EQ(receipt["status"], "exit code 7");
  EXPECT_EQ(receipt["stdout_excerpt"], "half done");
  EXPECT_EQ(receipt["stderr_excerpt"], "disk full");
}

TEST_F(RuntimeSteps, InstallWithoutAnInstallerOrWithAHookThatCannotStart) {
  // With no command and nothing at the hook path, the step is blocked rather than failed, and no
  // receipt is written.
  auto blocked = install_hermes_core(p, kFingerprint);
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(*blocked, OperationOutcome::blocked("Hermes install hook is not configured. Set TOVI_HERMES_INSTALL_COMMAND in "
                                           "/etc/default/tovi-hermes-local-api or install an executable hook at " +
                                           p.config.install_hook_path.string() + "."));
  EXPECT_FALSE(fs::exists(p.paths.install_receipt_path));

  // A directory at the hook path is still chosen; starting it fails the step.
  fs::create_directories(p.config.install_hook_path);
  // The directory is still picked as the hook, but it cannot be executed. A start failure is an Io
  // error and, unlike a nonzero exit, leaves no receipt.
  auto failed = install_hermes_core(p, kFingerprint);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ProvisionerError::Kind::Io);
  EXPECT_FALSE(fs::exists(p.paths.install_receipt_path));
}

TEST_F(RuntimeSteps, VerifyChoosesTheHealthCheck) {
  // Directory first, then name: hermes in the first entry beats hermes-agent in the second.
  const fs::path first = dir / "path1";
  const fs::path second = dir / "path2";
  // Each script only echoes a version line. They are separate from the fake binary, so they add
  // nothing to hermes.calls().
  for (const auto& [d, name] : {std::pair{first, "hermes"}, std::pair{second, "hermes-agent"}}) {
    fs::create_directories(d);
    test::write_file(d / name, "#!/bin/sh\necho " + std::string(name) + " 1.0\n");
    fs::permissions(d / name, fs::perms(0755));
  }
  // The two directories are put ahead of the existing PATH, so these scripts are found before any
  // hermes installed on the machine.
  ScopedEnv path("PATH", first.string() + ":" + second.string() + ":" + std::getenv("PATH"));

  struct Case {
    const char* name;
    std::optional<std::string> healthcheck;
    std::vector<test::HermesLayout> installed;
    std::string source;
    std::string command;
  };
  const std::string bin = p.paths.runtime_root_dir.string();
  // The cases share one fixture and run in order, so each case sees the binaries the earlier ones
  // installed. The second case shows that runtime binaries outrank PATH, and the third that a
  // configured command outranks a runtime binary.
  const Case cases[] = {
      {"on PATH", std::nullopt, {}, "detected Hermes binary", (first / "hermes").string() + " --version"},
      {"runtime binary, .local/bin first", std::nullopt, {test::HermesLayout::VenvBin, test::HermesLayout::LocalBin},
       "runtime-scoped Hermes binary", bin + "/.local/bin/hermes --version"},
      {"configured command", "echo ok", {}, "configured install healthcheck command", "echo ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p.config.install_healthcheck_command = c.healthcheck;
    for (auto layout : c.installed) install_binary(layout);
    auto outcome = verify_hermes_install(p, kFingerprint);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_TRUE(outcome->is_completed());
    const auto receipt = read_json(p.paths.install_verification_path);
    EXPECT_EQ(receipt["phase"], "verify");
    EXPECT_EQ(receipt["command_source"], c.source);
    EXPECT_EQ(receipt["command"], c.command);
    EXPECT_EQ(receipt["success"], true);
  }
  // The one recorded --version call comes from the runtime LocalBin copy in the second case. The
  // first case ran a PATH script and the third ran echo.
  EXPECT_EQ(hermes.calls(), (Calls{{"--version"}}));
}

TEST_F(RuntimeSteps, VerifyBlockedWithoutAnythingToRun) {
  // PATH names a directory that does not exist, so no binary is detected. With no configured check
  // and no runtime binary, the step is blocked.
  ScopedEnv path("PATH", (dir / "empty").string());
  auto outcome = verify_hermes_install(p, kFingerprint);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, OperationOutcome::blocked("Hermes install completed, but no healthcheck command is configured. Set "
                                           "TOVI_HERMES_INSTALL_HEALTHCHECK_COMMAND or make a Hermes binary available "
                                           "on PATH for automatic --version verification."));
  EXPECT_FALSE(fs::exists(p.paths.install_verification_path));
  // Blocking happens before the data directories are made: no .tovi_data is created.
  EXPECT_FALSE(fs::exists(p.paths.runtime_data_dir / ".tovi_data"));
}

TEST_F(RuntimeSteps, VerifyFailureIsRecordedAndStopsTheStep) {
  // The check writes to stderr and exits 3 while a runtime binary is installed. This shows that a
  // failed check stops the step before the wrapper is written.
  p.config.install_healthcheck_command = "echo broken >&2; exit 3";
  install_binary(test::HermesLayout::LocalBin);
  auto outcome = verify_hermes_install(p, kFingerprint);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().display(),
            "Hermes install verification command failed: echo broken >&2; exit 3 (exit code 3): broken");
  EXPECT_EQ(read_json(p.paths.install_verification_path)["success"], false);
  EXPECT_FALSE(fs::exists(p.config.cli_bin_path));
}

TEST_F(RuntimeSteps, HungInstallerOrHealthCheckIsKilledAtItsLimit) {
  using namespace std::chrono_literals;
  p.config.install_time_limit = 200ms;
  p.config.install_healthcheck_time_limit = 300ms;
  struct Case {
    const char* name;
    // A pointer to a member lets one loop set either the installer command or the health-check
    // command.
    std::optional<std::string> ProvisionerConfig::*command;
    // The step to run for each case, called with the shared provisioner and fingerprint.
    OperationResult (*run)(const Provisioner&, std::uint64_t);
    fs::path receipt;
    std::string what;
    std::string limit;
  };
  const Case cases[] = {
      {"installer", &ProvisionerConfig::install_command, install_hermes_core, p.paths.install_receipt_path,
       "Hermes install", "200 ms"},
      {"health check", &ProvisionerConfig::install_healthcheck_command, verify_hermes_install,
       p.paths.install_verification_path, "Hermes install verification", "300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What the command left running in the background goes with it.
    const fs::path marker = dir / (std::string(c.name) + " survived");
    // The background subshell would touch the marker at 0.6 s, after the 200 or 300 ms limit. The
    // foreground sleep of 5 s keeps the command running past the limit.
    const std::string command = "(sleep 0.6; touch " + shell_single_quote(marker.string()) + ") & sleep 5";
    p.config.*c.command = command;

    auto outcome = c.run(p, kFingerprint);
    ASSERT_FALSE(outcome.has_value());
    // The status names signal 9, so a command that hangs is stopped with SIGKILL.
    const std::string status = "timed out after " + c.limit + ", signal: 9 (SIGKILL)";
    EXPECT_EQ(outcome.error(), ProvisionerError::message(c.what + " command failed: " + command + " (" + status + ")"));
    const auto receipt = read_json(c.receipt);
    EXPECT_EQ(receipt["success"], false);
    EXPECT_EQ(receipt["status"], status);
    // The 900 ms wait passes the subshell's 0.6 s mark. A missing marker shows that the background
    // child was killed along with the command.
    std::this_thread::sleep_for(900ms);
    EXPECT_FALSE(fs::exists(marker));
  }
  // Neither hung step got as far as writing the CLI wrapper.
  EXPECT_FALSE(fs::exists(p.config.cli_bin_path));
}

TEST_F(RuntimeSteps, VerifyWithoutRuntimeBinarySkipsWrapperAndAccess) {
  p.config.install_healthcheck_command = "true";
  // The data directory's group is recorded first, to show that verify leaves it alone when there
  // is no runtime binary.
  const gid_t data_group = testing::group_of(p.paths.runtime_data_dir);
  auto outcome = verify_hermes_install(p, kFingerprint);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_FALSE(fs::exists(p.config.cli_bin_path));
  EXPECT_EQ(test::file_mode(p.paths.runtime_root_dir), 0750u);
  EXPECT_EQ(testing::group_of(p.paths.runtime_data_dir), data_group);
  // The empty name checks .tovi_data itself. Projects and Sessions are created under it, all at
  // 0750, even without a binary.
  for (const char* sub : {"", "Projects", "Sessions"}) {
    const fs::path d = p.paths.runtime_data_dir / ".tovi_data" / sub;
    EXPECT_TRUE(fs::is_directory(d)) << d;
    EXPECT_EQ(test::file_mode(d), 0750u) << d;
  }
}

TEST_F(RuntimeSteps, VerifyWithBinaryAppliesTheGroupAndWritesTheWrapper) {
  const std::string group = testing::usable_group_name();
  const gid_t gid = lookup_group_id(group).value().value();
  // Setting the variable turns on group handling for this test only; the fixture's clearing
  // applies again afterwards.
  ScopedEnv cli_group("TOVI_HERMES_CLI_GROUP", group);
  // The fake installer puts the binary in the VenvBin layout, so verify must find it there.
  installer.lays_out(test::HermesLayout::VenvBin);
  p.config.install_hook_path = installer.path();
  ASSERT_TRUE(install_hermes_core(p, kFingerprint).has_value());
  // A private env file exists before verify runs, to show that verify opens it to 0640 and hands
  // it to the group.
  test::write_file(p.paths.runtime_env_path(), "KEY=1\n");
  fs::permissions(p.paths.runtime_env_path(), fs::perms(0600));

  auto outcome = verify_hermes_install(p, kFingerprint);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  const fs::path binary = runtime_path(test::HermesLayout::VenvBin);
  EXPECT_EQ(read_json(p.paths.install_verification_path)["stdout_excerpt"], test::FakeHermesBinary::kVersionLine);

  EXPECT_EQ(test::file_mode(binary), 0750u);
  EXPECT_EQ(testing::group_of(binary), gid);
  // The group is applied to every directory from the runtime root down to the binary's own
  // directory, so group members can reach the binary.
  for (const auto& d : {p.paths.runtime_root_dir, runtime_install_dir(p.paths), binary.parent_path()}) {
    EXPECT_EQ(testing::group_of(d), gid) << d;
  }
  EXPECT_EQ(test::file_mode(p.paths.runtime_env_path()), 0640u);
  EXPECT_EQ(testing::group_of(p.paths.runtime_env_path()), gid);

  // The wrapper on disk must match render_cli_wrapper for the resolved binary exactly, and its
  // mode of 0755 lets anyone run it.
  EXPECT_EQ(test::read_file(p.config.cli_bin_path), render_cli_wrapper(p.paths, binary));
  EXPECT_EQ(test::file_mode(p.config.cli_bin_path), 0755u);

  struct stat data {};
  ASSERT_EQ(::stat(p.paths.runtime_data_dir.c_str(), &data), 0);
  struct stat sessions {};
  ASSERT_EQ(::stat((p.paths.runtime_data_dir / ".tovi_data" / "Sessions").c_str(), &sessions), 0);
  // Sessions must share the data directory's owner and have the CLI group, the same as the data
  // directory.
  EXPECT_EQ(sessions.st_uid, data.st_uid);
  EXPECT_EQ(sessions.st_gid, data.st_gid);
  EXPECT_EQ(sessions.st_gid, gid);
}

}  // namespace
}  // namespace tovi::provisioner
