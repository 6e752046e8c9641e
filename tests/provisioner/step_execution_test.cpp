// Running provisioning steps: checkpoints make a rerun with the same draft a
// no-op, and a failed step that touched the live runtime puts the runtime
// tree, the CLI wrapper, the gateway unit and the service state back, saying
// what it did in order.

#include "provisioner/step_execution.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "provisioner/provisioner.hpp"
#include "provisioner/recovery_snapshot.hpp"
#include "provisioner/runtime/gateway_service.hpp"
#include "runtime/runtime_fixture.hpp"
#include "sample_input.hpp"
#include "support/fake_hermes.hpp"
#include "support/fake_system_tools.hpp"
#include "support/scripted_http_server.hpp"
#include "support/temp_dir.hpp"

namespace tovi::provisioner {
namespace {

namespace fs = std::filesystem;
using json::Json;
using std::chrono::milliseconds;
using testing::ScopedEnv;
using Step = ProvisionerStepId;
using StepResult = std::expected<StepOutcome, StepFailure>;
using Notes = std::vector<std::string>;

// Unit name that the expected systemctl argument lists and the fakes' set_active, set_enabled and
// is_active calls are keyed on.
constexpr const char* kUnit = "tovi-hermes-gateway.service";

// Builds a scripted reply from a status and a body, leaving any other ScriptedReply fields at
// their defaults.
test::ScriptedReply reply(int status, std::string body) {
  test::ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Content and identity: a file replaced by rename gets a new inode.
using FileState = std::tuple<std::string, ino_t, long, long>;

// Captures content, inode, and mtime in seconds and nanoseconds. Comparing two captures catches a
// rewrite with identical bytes (mtime moves) and a replace-by-rename (new inode). A failed stat is
// reported as a test failure naming the path, with the zeroed stat fields returned.
FileState state_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {test::read_file(path), st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// A device under a temporary root: the installer hook lays out a fake Hermes,
// systemctl is a fake with unit state, and the LLM provider and Telegram are
// one local HTTP server that accepts the draft.
struct Appliance {
  // Members are built before this body runs, in declaration order, so dir already exists. Points
  // the install hook at the fake installer and Telegram at the local server, scripts the two
  // routes the validation steps call, and replaces the sample provider base_url with the server's.
  Appliance() {
    p.config.install_hook_path = installer.path();
    p.config.telegram_api_base_url = api.base_url();
    // The model list contains m1, the model named by the sample input.
    api.on("/v1/models", reply(200, R"({"data":[{"id":"m1"}]})"));
    // The chat lookup path embeds the sample bot token, and an ok reply lets gateway validation
    // pass.
    api.on("/bot123:abc/getChat", reply(200, R"({"ok":true,"result":{"id":42}})"));
    input.llm_provider->settings["base_url"] = api.base_url() + "/v1";
  }

  // Returns fresh options on each call. The pause callback records the requested delay instead of
  // sleeping, so tests can assert the retry schedule; both HTTP timeouts are 2000 ms.
  StepRunOptions options() {
    StepRunOptions o;
    o.pause = [this](milliseconds d) { pauses.push_back(d); };
    o.http.timeout = milliseconds(2000);
    o.gateway_limits.http.timeout = milliseconds(2000);
    return o;
  }

  // Runs a step through run_step_with_recovery, the entry point that snapshots the runtime and
  // restores it if the step fails.
  StepResult run(Step step) { return run_step_with_recovery(p, input, step, options()); }

  // Every step before `step`; each must complete.
  void run_until(Step step) {
    // Walks kAllSteps in order and returns before running the target. Each earlier step must run
    // for real: not skipped, with no message. An ASSERT here only returns from this helper, which
    // is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    for (const Step s : kAllSteps) {
      if (s == step) return;
      const auto result = run(s);
      ASSERT_TRUE(result.has_value()) << checkpoint_key(s) << ": " << result.error().message;
      ASSERT_EQ(*result, (StepOutcome{s, false, std::nullopt}));
    }
  }

  // A missing checkpoint file means nothing is completed. Otherwise the step's checkpoint key must
  // appear in completed_steps.
  bool checkpointed(Step step) const {
    if (!fs::exists(p.paths.checkpoint_path)) return false;
    return Json::parse(test::read_file(p.paths.checkpoint_path))["completed_steps"].contains(checkpoint_key(step));
  }

  // Copies and their records, in name order (a copy before its record).
  std::vector<fs::path> backups() const {
    // The error_code overload turns a missing backups directory into an empty list instead of
    // throwing. Sorting places each copy directly before its "<copy>.json" record.
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(p.paths.recovery_backups_dir(), ec)) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Location of the hermes executable inside the managed runtime's local bin directory.
  fs::path runtime_binary() const { return p.paths.runtime_local_bin_dir() / "hermes"; }

  test::TempDir dir;
  // Built from dir's path, so it must stay declared after dir.
  Provisioner p = testing::provisioner_under(dir.path());
  test::FakeSystemctl systemctl{dir / "fakes"};
  test::FakeHermesBinary hermes{dir / "fakes"};
  // Constructed from hermes, which is declared, and so built, before it.
  test::FakeHermesInstaller installer{dir / "fakes", hermes};
  test::ScriptedHttpServer api;
  ProvisioningInput input = testing::telegram_input();
  // Delays passed to the pause callback, in call order.
  std::vector<milliseconds> pauses;
};

// Note expected whenever a step's snapshot of the runtime root is put back.
std::string restored_note(const Appliance& a) {
  return fmt::format("Restored managed Hermes runtime directory '{}'.", a.p.paths.runtime_root_dir.string());
}

class StepExecution : public ::testing::Test {
 protected:
  // Keeps TOVI_HERMES_CLI_GROUP unset for each test, so CLI group handling does not depend on the
  // host environment.
  ScopedEnv no_group{"TOVI_HERMES_CLI_GROUP", std::nullopt};
};

TEST_F(StepExecution, RerunWithTheSameDraftSkipsEveryStepAndWritesNothing) {
  Appliance a;
  // Everything except the activation runs here, and the activation runs next, so the first pass
  // covers all of kAllSteps.
  ASSERT_NO_FATAL_FAILURE(a.run_until(Step::ActivateManagedGateway));
  const auto last = a.run(Step::ActivateManagedGateway);
  ASSERT_TRUE(last.has_value()) << last.error().message;
  for (const Step step : kAllSteps) EXPECT_TRUE(a.checkpointed(step)) << checkpoint_key(step);
  EXPECT_TRUE(a.systemctl.is_active(kUnit));
  // A fully successful run leaves the backups directory at mode 0750 but empty: successful steps
  // keep no copy.
  EXPECT_EQ(test::file_mode(a.p.paths.recovery_backups_dir()), 0750u);
  EXPECT_TRUE(a.backups().empty());

  const auto& paths = a.p.paths;
  // Every file the first run produced, including the CLI wrapper and the unit file. A skipped
  // rerun must leave each one identical in content, inode and mtime.
  const std::vector<fs::path> written{
      paths.checkpoint_path,           paths.install_plan_path,        paths.secret_bundle_path,
      paths.secret_key_path,           paths.config_preview_path,      paths.generated_config_path,
      paths.install_context_path,      paths.install_receipt_path,     paths.install_verification_path,
      paths.provider_validation_path,  paths.gateway_validation_path,  a.p.config.cli_bin_path,
      a.p.config.gateway_service_unit_path,
  };
  std::vector<FileState> before;
  for (const auto& path : written) before.push_back(state_of(path));
  // A copy made and removed again would still change the directory.
  const auto backups_dir_before = fs::last_write_time(a.p.paths.recovery_backups_dir());
  // Counts taken now, so the rerun's calls can be isolated as the tail of each log.
  const auto systemctl_calls = a.systemctl.calls().size();
  const auto hermes_calls = a.hermes.calls().size();
  const auto http_requests = a.api.requests().size();

  for (const Step step : kAllSteps) {
    const auto again = a.run(step);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    // The second field true means the step was skipped, and there is no message.
    EXPECT_EQ(*again, (StepOutcome{step, true, std::nullopt}));
  }
  for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(state_of(written[i]), before[i]) << written[i];
  // No snapshot of the runtime for a step that is skipped.
  EXPECT_TRUE(a.backups().empty());
  EXPECT_EQ(fs::last_write_time(a.p.paths.recovery_backups_dir()), backups_dir_before);
  // One installer call across both passes: the first run's.
  EXPECT_EQ(a.installer.calls().size(), 1u);
  EXPECT_EQ(a.hermes.calls().size(), hermes_calls);
  EXPECT_EQ(a.api.requests().size(), http_requests);
  // Only the question whether the recorded activation still holds.
  const auto calls = a.systemctl.calls();
  // Slices the systemctl log after the recorded count. A skipped activation still makes exactly
  // one is-active query, because its checkpoint only holds while the unit runs.
  EXPECT_EQ(std::vector(calls.begin() + static_cast<std::ptrdiff_t>(systemctl_calls), calls.end()),
            (std::vector<std::vector<std::string>>{{"is-active", kUnit}}));
}

TEST_F(StepExecution, RecordedActivationWhoseGatewayStoppedRunsAgain) {
  Appliance a;
  ASSERT_NO_FATAL_FAILURE(a.run_until(Step::ActivateManagedGateway));
  ASSERT_TRUE(a.run(Step::ActivateManagedGateway).has_value());
  // Simulates the gateway stopping after a recorded activation; the checkpoint alone must not
  // count the step as done.
  a.systemctl.set_active(kUnit, false);
  const auto calls_before = a.systemctl.calls().size();

  const auto result = a.run(Step::ActivateManagedGateway);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, (StepOutcome{Step::ActivateManagedGateway, false, std::nullopt}));
  EXPECT_TRUE(a.systemctl.is_active(kUnit));
  EXPECT_TRUE(a.checkpointed(Step::ActivateManagedGateway));
  // The snapshot taken for this rerun is removed once the step succeeds.
  EXPECT_TRUE(a.backups().empty());
  // The check, the snapshot, then the activation as a first run does it.
  const auto calls = a.systemctl.calls();
  using Calls = std::vector<std::vector<std::string>>;
  // Eight calls in total: is-active for the checkpoint, then is-active and is-enabled recording
  // the service state, then reload, reset-failed, enable and restart, and a final is-active
  // confirming the unit runs.
  EXPECT_EQ(Calls(calls.begin() + static_cast<std::ptrdiff_t>(calls_before), calls.end()),
            (Calls{{"is-active", kUnit},
                   {"is-active", kUnit},
                   {"is-enabled", kUnit},
                   {"daemon-reload"},
                   {"reset-failed", kUnit},
                   {"enable", kUnit},
                   {"restart", kUnit},
                   {"is-active", kUnit}}));
}

TEST_F(StepExecution, FailedSecretBundleHasNoRecoveryNotes) {
  Appliance a;
  ASSERT_NO_FATAL_FAILURE(a.run_until(Step::WriteSecretBundle));
  // A directory at the bundle path makes the write fail with an I/O error.
  fs::create_directories(a.p.paths.secret_bundle_path);

  const auto result = a.run(Step::WriteSecretBundle);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().step, Step::WriteSecretBundle);
  // Nothing was restored, so there are no recovery notes.
  EXPECT_TRUE(result.error().message.starts_with("I/O error: ")) << result.error().message;
  EXPECT_TRUE(result.error().recovery_notes.empty());
  // The earlier step's checkpoint survives; only the failed step is left unrecorded.
  EXPECT_TRUE(a.checkpointed(Step::WriteInstallPlan));
  EXPECT_FALSE(a.checkpointed(Step::WriteSecretBundle));
  // Steps before the runtime take no snapshot.
  EXPECT_TRUE(a.systemctl.calls().empty());
  // The backups directory is not even created for this step.
  EXPECT_FALSE(fs::exists(a.p.paths.recovery_backups_dir()));
}

TEST_F(StepExecution, FailedInstallRemovesARuntimeRootThatDidNotExistBefore) {
  Appliance a;
  // Stops before PrepareHermesRuntime without running it, so no runtime root exists when
  // InstallHermesCore starts.
  ASSERT_NO_FATAL_FAILURE(a.run_until(Step::PrepareHermesRuntime));
  // The installer exits 1 with stderr "disk full", which the failure message quotes along with the
  // hook path and exit code.
  a.installer.exits_with(1, "", "disk full");

  const auto result = a.run(Step::InstallHermesCore);
  ASSERT_FALSE(result.has_value());
  // The note says "removed" rather than "restored" because the snapshot recorded that no runtime
  // root existed.
  EXPECT_EQ(result.error(),
            (StepFailure{Step::InstallHermesCore,
                         fmt::format("Hermes install command failed: {} (exit code 1): disk full",
                                     a.installer.path().string()),
                         {fmt::format("Removed managed Hermes runtime directory '{}' because it did not exist "
                                      "before the failed step.",
                                      a.p.paths.runtime_root_dir.string())}}));
  EXPECT_FALSE(fs::exists(a.p.paths.runtime_root_dir));
  EXPECT_FALSE(a.checkpointed(Step::InstallHermesCore));
  // Nothing ran, so nothing to stop, reload or restart.
  using Calls = std::vector<std::vector<std::string>>;
  // Only state queries reach systemctl (is-active and is-enabled, twice over), and never stop,
  // daemon-reload or restart.
  EXPECT_EQ(a.systemctl.calls(),
            (Calls{{"is-active", kUnit}, {"is-enabled", kUnit}, {"is-active", kUnit}, {"is-enabled", kUnit}}));
}

TEST_F(StepExecution, FailedActivationRestoresTheEarlierServiceInOrder) {
  struct Case {
    const char* name;
    bool active;
    bool enabled;
    std::optional<std::string> unit_before;
    bool reload_fails;
    Notes notes;  // {root}, {unit_file}, {systemctl} stand for the appliance's paths
  };
  const std::string stopped =
      "Stopped managed gateway service 'tovi-hermes-gateway.service' before restoring Hermes config.";
  const std::string restored_root = "Restored managed Hermes runtime directory '{root}'.";
  const std::string reapplied = "Reapplied managed Hermes CLI access after config restoration.";
  const std::string reloaded = "Reloaded systemd after restoring the managed gateway unit.";
  const std::string disabled =
      "Disabled managed gateway service 'tovi-hermes-gateway.service' to match the previous runtime state.";
  const std::string restarted =
      "Restarted managed gateway service 'tovi-hermes-gateway.service' after restoring Hermes config.";
  // Notes always follow the same order: stop, runtime root, CLI access, unit file, reload, then
  // disable and restart only where the earlier state calls for them. The reload-failure case is
  // last because it leaves the gateway stopped and a kept copy behind, which would break later
  // cases' checks.
  const Case cases[] = {
      {"active and enabled with an older unit", true, true, "[Unit]\nDescription=older\n", false,
       {stopped, restored_root, reapplied, "Restored managed gateway unit file '{unit_file}'.", reloaded, restarted}},
      {"active, not enabled, no unit", true, false, std::nullopt, false,
       {stopped, restored_root, reapplied, "Removed managed gateway unit file '{unit_file}'.", reloaded, disabled,
        restarted}},
      {"first activation: stopped, not enabled, no unit", false, false, std::nullopt, false,
       {restored_root, reapplied, "Removed managed gateway unit file '{unit_file}'.", reloaded, disabled}},
      {"daemon-reload fails while restoring", true, true, "[Unit]\nDescription=older\n", true,
       {stopped, restored_root, reapplied, "Restored managed gateway unit file '{unit_file}'.",
        "Cleanup failed while restoring the managed Hermes runtime: systemctl daemon-reload for managed Hermes "
        "gateway cleanup command failed: {systemctl} daemon-reload (exit code 1): Access denied"}},
  };
  // A complete restore leaves the device as before, so the cases share one run
  // up to the activation; each gets a systemctl of its own.
  Appliance a;
  ASSERT_NO_FATAL_FAILURE(a.run_until(Step::ActivateManagedGateway));
  const fs::path& unit_path = a.p.config.gateway_service_unit_path;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    test::FakeSystemctl fake(a.dir / fmt::format("fakes-{}", i));
    // Points the provisioner at this case's fake, so the Appliance's own systemctl is no longer
    // consulted.
    a.p.config.systemctl_bin = fake.path().string();
    // Resets the unit file to this case's earlier state before the step snapshots it. remove does
    // not fail when the file is already absent.
    fs::remove(unit_path);
    if (c.unit_before) test::write_file(unit_path, *c.unit_before);
    // The state the snapshot will record and the restore must bring back.
    fake.set_active(kUnit, c.active).set_enabled(kUnit, c.enabled);
    // The activation's restart fails; the restore's own restart works.
    fake.program().on_call("restart", 1, 1, "", "unit failed");
    // Only the second daemon-reload fails. The first belongs to the activation and the second to
    // the restore, as the expected cleanup message shows.
    if (c.reload_fails) fake.program().on_call("daemon-reload", 2, 1, "", "Access denied");

    const auto result = a.run(Step::ActivateManagedGateway);
    ASSERT_FALSE(result.has_value());
    const std::string& systemctl = a.p.config.systemctl_bin;
    Notes expected;
    for (const auto& note : c.notes) {
      // fmt::runtime is needed because the note text is not a compile-time format string. Named
      // arguments fill the placeholders, and notes without placeholders pass through unchanged.
      expected.push_back(fmt::format(fmt::runtime(note), fmt::arg("root", a.p.paths.runtime_root_dir.string()),
                                     fmt::arg("unit_file", unit_path.string()), fmt::arg("systemctl", systemctl)));
    }
    EXPECT_EQ(result.error().recovery_notes, expected);
    const std::string failure = fmt::format(
        "systemctl restart for managed Hermes gateway command failed: {} restart {} (exit code 1): unit failed",
        systemctl, kUnit);
    if (c.reload_fails) {
      EXPECT_EQ(result.error().message,
                fmt::format("{} (cleanup after the failed step also failed: systemctl daemon-reload for managed "
                            "Hermes gateway cleanup command failed: {} daemon-reload (exit code 1): Access denied)",
                            failure, systemctl));
      // Restoring stopped there: the gateway stays down and the copy stays for a person to look at,
      // its record marked so that no start-up puts it back over later work.
      EXPECT_FALSE(fake.is_active(kUnit));
      const auto kept = a.backups();
      // Two entries: the copy and its record, where the record is named as the copy path plus
      // ".json".
      ASSERT_EQ(kept.size(), 2u);
      EXPECT_TRUE(fs::exists(kept[0] / "config" / "install-context.json"));
      EXPECT_EQ(kept[1], fs::path(kept[0]) += ".json");
      const Json record = Json::parse(test::read_file(kept[1]));
      EXPECT_EQ(record["step"], "activate-managed-gateway");
      EXPECT_EQ(record["restore_failed"], true);
    } else {
      EXPECT_EQ(result.error().message, failure);
      EXPECT_EQ(fake.is_active(kUnit), c.active);
      EXPECT_EQ(fake.is_enabled(kUnit), c.enabled);
      if (c.unit_before) {
        EXPECT_EQ(test::read_file(unit_path), *c.unit_before);
        // The restored unit file comes back with mode 0644.
        EXPECT_EQ(test::file_mode(unit_path), 0644u);
      } else {
        EXPECT_FALSE(fs::exists(unit_path));
      }
      EXPECT_TRUE(a.backups().empty());
    }
    // Whether or not the restore completes, a failed activation is never checkpointed.
    EXPECT_FALSE(a.checkpointed(Step::ActivateManagedGateway));
  }
}

TEST_F(StepExecution, FailedVerificationPutsTheCliWrapperBack) {
  struct Case {
    const char* name;
    std::optional<std::string> wrapper_before;
    const char* wrapper_note;
  };
  const Case cases[] = {
      {"no wrapper before", std::nullopt, "Removed managed Hermes CLI wrapper '{}'."},
      {"an older wrapper", "#!/bin/sh\nexec /opt/old/hermes \"$@\"\n", "Restored managed Hermes CLI wrapper '{}'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Appliance a;
    ASSERT_NO_FATAL_FAILURE(a.run_until(Step::VerifyHermesInstall));
    const fs::path& wrapper = a.p.config.cli_bin_path;
    if (c.wrapper_before) {
      test::write_file(wrapper, *c.wrapper_before);
      // The wrapper is made 0700 here, while the restored wrapper is expected at 0755 below.
      fs::permissions(wrapper, fs::perms(0700));
    }
    // Verification writes the wrapper, then cannot create its data directories.
    test::write_file(a.p.paths.runtime_data_dir / ".tovi_data", "in the way");

    const auto result = a.run(Step::VerifyHermesInstall);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with("I/O error: ")) << result.error().message;
    // Notes in order: runtime tree, then wrapper, then CLI access reapplied.
    EXPECT_EQ(result.error().recovery_notes,
              (Notes{restored_note(a), fmt::format(fmt::runtime(c.wrapper_note), wrapper.string()),
                     "Reapplied managed Hermes CLI access after config restoration."}));
    if (c.wrapper_before) {
      EXPECT_EQ(test::read_file(wrapper), *c.wrapper_before);
      EXPECT_EQ(test::file_mode(wrapper), 0755u);
    } else {
      EXPECT_FALSE(fs::exists(wrapper));
    }
    // The tree is back as it was: the verification receipt is gone again.
    EXPECT_FALSE(fs::exists(a.p.paths.install_verification_path));
    EXPECT_TRUE(a.backups().empty());
  }
}

TEST_F(StepExecution, BlockedGatewayCheckRecordsNothingAndRestoresNothing) {
  Appliance a;
  ASSERT_NO_FATAL_FAILURE(a.run_until(Step::ValidateConfiguredGateways));
  // Re-registers the route with a 401, replacing the Appliance's 200 reply.
  a.api.on("/bot123:abc/getChat", reply(401, R"({"ok":false})"));

  const auto result = a.run(Step::ValidateConfiguredGateways);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // A rejected gateway is not a step failure. The step returns an outcome carrying a message that
  // quotes the status and the body.
  EXPECT_EQ(*result, (StepOutcome{Step::ValidateConfiguredGateways, false,
                                  R"(Telegram chat lookup returned HTTP 401. Body excerpt: {"ok":false})"}));
  // Left unrecorded, so the check runs again on the next attempt.
  EXPECT_FALSE(a.checkpointed(Step::ValidateConfiguredGateways));
  // The report written by the step stays: nothing was rolled back.
  EXPECT_TRUE(fs::exists(a.p.paths.gateway_validation_path));
  EXPECT_TRUE(a.backups().empty());
  EXPECT_TRUE(a.systemctl.calls_with("stop").empty());
}

TEST_F(StepExecution, CorruptRepairStateFailsEveryStep) {
  // Unparseable JSON, and valid JSON missing repaired_at_unix; each must stop every step before it
  // does any work.
  const std::pair<const char*, const char*> corrupt[] = {
      {"{not json", "JSON error: "},
      {R"({"version": 1})", "JSON error: missing field `repaired_at_unix`"},
  };
  Appliance a;
  for (const auto& [text, prefix] : corrupt) {
    SCOPED_TRACE(text);
    test::write_file(a.p.paths.repair_state_path, text);
    for (const Step step : kAllSteps) {
      SCOPED_TRACE(checkpoint_key(step));
      const auto result = a.run(step);
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().message.starts_with(prefix)) << result.error().message;
      EXPECT_TRUE(result.error().recovery_notes.empty());
    }
    // No step got far enough to write a checkpoint or run the installer, and the corrupt file is
    // left as it was.
    EXPECT_FALSE(fs::exists(a.p.paths.checkpoint_path));
    EXPECT_TRUE(a.installer.calls().empty());
    EXPECT_EQ(test::read_file(a.p.paths.repair_state_path), text);
  }
}

TEST_F(StepExecution, RuntimeRepairRunsOnceForARuntimeWithItsBinaryAndEnv) {
  // Needs a group this process can use, because the repair assigns .env to it.
  const std::string group = testing::usable_group_name();
  ASSERT_FALSE(group.empty());
  // Sets the group for this test only, overriding the fixture's unset variable.
  ScopedEnv cli_group("TOVI_HERMES_CLI_GROUP", group);
  enum class Env { None, Regular, Directory };
  struct Case {
    const char* name;
    bool binary;
    Env env;
    std::optional<std::string> state_before;
    bool repairs;
  };
  // The repair runs only when the runtime binary exists, .env is a regular file, and the recorded
  // state is absent or at version 0; version 1 counts as already repaired.
  const Case cases[] = {
      {"no runtime binary", false, Env::Regular, std::nullopt, false},
      {"no .env", true, Env::None, std::nullopt, false},
      {".env is a directory", true, Env::Directory, std::nullopt, false},
      {"binary and .env", true, Env::Regular, std::nullopt, true},
      {"recorded with version 0", true, Env::Regular, R"({"version": 0, "repaired_at_unix": 5})", true},
      {"already repaired", true, Env::Regular, R"({"version": 1, "repaired_at_unix": 5})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Appliance a;
    const auto& paths = a.p.paths;
    fs::create_directories(paths.runtime_data_dir);
    if (c.binary) {
      fs::create_directories(a.runtime_binary().parent_path());
      fs::copy_file(a.hermes.path(), a.runtime_binary());
    }
    if (c.env == Env::Regular) test::write_file(paths.runtime_env_path(), "KEY=value\n");
    if (c.env == Env::Directory) fs::create_directories(paths.runtime_env_path());
    if (c.state_before) test::write_file(paths.repair_state_path, *c.state_before);

    const auto since = common::now_unix_seconds();
    // Calls run_step_internal directly rather than the recovery wrapper; the repair shows up while
    // PrepareWorkspace runs.
    const auto first = run_step_internal(a.p, a.input, Step::PrepareWorkspace, a.options());
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(*first, (StepOutcome{Step::PrepareWorkspace, false, std::nullopt}));

    if (!c.repairs) {
      EXPECT_TRUE(a.pauses.empty());
      if (c.state_before) {
        EXPECT_EQ(test::read_file(paths.repair_state_path), *c.state_before);
      } else {
        EXPECT_FALSE(fs::exists(paths.repair_state_path));
      }
      continue;
    }
    // Three matching rounds of the access rule, two pauses between them.
    EXPECT_EQ(a.pauses, (std::vector<milliseconds>{milliseconds(250), milliseconds(250)}));
    // After repair, .env has mode 0640 and is owned by the CLI group.
    EXPECT_EQ(test::file_mode(paths.runtime_env_path()), 0640u);
    EXPECT_EQ(testing::group_of(paths.runtime_env_path()), *lookup_group_id(group).value());
    const Json state = Json::parse(test::read_file(paths.repair_state_path));
    // Exactly two fields, with version first. repaired_at_unix is no earlier than the time taken
    // before the step, so it is a fresh timestamp.
    ASSERT_EQ(state.size(), 2u);
    EXPECT_EQ(state.begin().key(), "version");
    EXPECT_EQ(state["version"], 1);
    EXPECT_GE(state["repaired_at_unix"].get<std::uint64_t>(), since);
    EXPECT_EQ(test::file_mode(paths.repair_state_path), 0640u);

    // Never again, whatever the step.
    const FileState recorded = state_of(paths.repair_state_path);
    // The second run is reported as skipped. Pauses stay at two and the state file is untouched,
    // so the repair did not run again.
    const auto second = run_step_internal(a.p, a.input, Step::PrepareWorkspace, a.options());
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->skipped);
    EXPECT_EQ(a.pauses.size(), 2u);
    EXPECT_EQ(state_of(paths.repair_state_path), recorded);
  }
}

TEST_F(StepExecution, SnapshotThatFailsRemovesItsCopyAndSkipsTheStep) {
  struct Case {
    const char* name;
    void (*breakage)(Appliance&);
  };
  // Each breakage makes one part of the snapshot fail: the CLI wrapper, the service state query,
  // or the unit file.
  const Case cases[] = {
      {"CLI wrapper is a directory", [](Appliance& a) { fs::create_directories(a.p.config.cli_bin_path); }},
      {"systemctl cannot be started",
       [](Appliance& a) { a.p.config.systemctl_bin = (a.dir / "nowhere" / "systemctl").string(); }},
      {"unit file is a directory",
       [](Appliance& a) { fs::create_directories(a.p.config.gateway_service_unit_path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Appliance a;
    ASSERT_NO_FATAL_FAILURE(a.run_until(Step::InstallHermesCore));
    c.breakage(a);

    const auto result = a.run(Step::InstallHermesCore);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with("I/O error: ")) << result.error().message;
    EXPECT_TRUE(result.error().recovery_notes.empty());
    // The installer never ran, so a failed snapshot stops the step before its work, and the
    // partial copy is removed.
    EXPECT_TRUE(a.installer.calls().empty());
    EXPECT_TRUE(a.backups().empty());
    // A file written by an earlier step is still present: a failed snapshot rolls nothing back.
    EXPECT_TRUE(fs::exists(a.p.paths.install_context_path));
  }
}

TEST_F(StepExecution, RestoreLeavesWhatALinkInTheRuntimePointsTo) {
  Appliance a;
  ASSERT_NO_FATAL_FAILURE(a.run_until(Step::InstallHermesCore));
  const fs::path outside = a.dir / "outside";
  test::write_file(outside / "keep.txt", "mine");
  const fs::path link = a.p.paths.runtime_root_dir / "shared";
  // A link inside the runtime root that points to a directory outside it.
  fs::create_directory_symlink(outside, link);
  // The installer exits 1 with default output, after any snapshot has been taken.
  a.installer.exits_with(1);

  const auto result = a.run(Step::InstallHermesCore);
  ASSERT_FALSE(result.has_value());
  // A single note, since only the runtime tree was restored.
  EXPECT_EQ(result.error().recovery_notes, Notes{restored_note(a)});
  EXPECT_EQ(test::read_file(outside / "keep.txt"), "mine");
  // The link itself is put back with the same target, and the target's contents are left alone.
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), outside);
  // The tree is as before the install: no binary, no receipt.
  EXPECT_FALSE(fs::exists(a.runtime_binary()));
  EXPECT_FALSE(fs::exists(a.p.paths.install_receipt_path));
  EXPECT_TRUE(a.backups().empty());
}

TEST_F(StepExecution, KeptCopyGoesWithTheNextSuccessfulRunOfItsStep) {
  Appliance a;
  ASSERT_NO_FATAL_FAILURE(a.run_until(Step::ActivateManagedGateway));
  // Kept from a failed restore of another step: not this step's to remove.
  const auto other = capture_recovery_snapshot(a.p, Step::InstallHermesCore);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(mark_restore_failed(*other).has_value());

  // The activation fails, and so does putting things back.
  test::FakeSystemctl failing(a.dir / "fakes-failing");
  failing.program().on_call("restart", 1, 1, "", "unit failed");
  failing.program().on_call("daemon-reload", 2, 1, "", "Access denied");
  const std::string systemctl = a.p.config.systemctl_bin;
  a.p.config.systemctl_bin = failing.path().string();
  const auto failed = a.run(Step::ActivateManagedGateway);
  ASSERT_FALSE(failed.has_value());
  ASSERT_TRUE(failed.error().message.contains("(cleanup after the failed step also failed: "))
      << failed.error().message;
  // Four entries: the other step's copy and record, plus this activation's kept copy and record.
  ASSERT_EQ(a.backups().size(), 4u);

  a.p.config.systemctl_bin = systemctl;
  const auto result = a.run(Step::ActivateManagedGateway);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, (StepOutcome{Step::ActivateManagedGateway, false, std::nullopt}));
  // A successful rerun of the activation removes its own kept pair, leaving only the other step's
  // copy and record.
  EXPECT_EQ(a.backups(), (std::vector<fs::path>{other->location, other->record_path()}));
}

TEST(RuntimeBackupDir, TakenNamesAreSkipped) {
  test::TempDir dir;
  // With index 7 free, the directory runtime-root-7 is created.
  const auto first = create_runtime_backup_dir(dir.path(), 7);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, dir / "runtime-root-7");
  EXPECT_TRUE(fs::is_directory(*first));
  test::write_file(dir / "runtime-root-8" / "old.txt", "old");
  test::write_file(dir / "runtime-root-9", "a file");

  // 7 is taken by the earlier directory, 8 by a non-empty directory and 9 by a plain file, so the
  // next free name is runtime-root-10. Taken names are skipped without being touched.
  const auto next = create_runtime_backup_dir(dir.path(), 7);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, dir / "runtime-root-10");
  EXPECT_TRUE(fs::is_empty(*next));
  EXPECT_EQ(test::read_file(dir / "runtime-root-9"), "a file");
}

}  // namespace
}  // namespace tovi::provisioner
