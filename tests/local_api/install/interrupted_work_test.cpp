/*
 * Checks how install progress left unfinished by a service restart is turned into a failed record
 * with guidance, and how that is applied at startup. interrupted_record builds the failed record
 * from the stored record and an optional recovery result, and settle_interrupted_work writes it
 * through the service. At startup it also puts back what a cut-off step changed and starts again a
 * unit a recovery action may have stopped. The InterruptedAtStartup fixture writes a record
 * straight to the progress file and restarts the server, so the service loads it as it would after
 * a real restart. Finished records are left as they are, while a stored running record refuses
 * starts until it is settled.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "local_api/install/interrupted_work.hpp"
#include "provisioner/recovery_snapshot.hpp"
#include "support/fake_system_tools.hpp"
#include "install_fixture.hpp"

namespace {

using namespace tovi::test;
using namespace tovi::api;
namespace fs = std::filesystem;
using tovi::provisioner::InterruptedStepRecovery;
using tovi::provisioner::ProvisionerStepId;

// Every stored record has the detail "was at work" and timestamp 7, so the tests can see that the
// settled record replaces both.
InstallProgress stored(InstallState state, std::string step) { return {state, std::move(step), "was at work", 7}; }

// Run steps map to their step label and retry key, and a "-cleanup" step maps back to the step it
// was putting back. Runtime cleanup and factory reset have their own texts, and any other step
// gets the generic text.
TEST(InterruptedRecord, SaysWhatWasCutOffAndWhatToDoNext) {
  struct Case {
    std::string step;
    std::string detail;
  };
  const Case cases[] = {
      {"preflight-queued", "The service restarted before the install finished. Start the install again."},
      {"phase-3-installing-hermes-core",
       "The service restarted while the install was at 'Install Hermes core', so it did not finish. Start the "
       "install again, or retry from step 'install-hermes-core'."},
      {"phase-3-writing-secret-bundle",
       "The service restarted while the install was at 'Write secret bundle', so it did not finish. Start the "
       "install again, or retry from step 'write-secret-bundle'."},
      // Cut off while putting back a failed step.
      {"phase-3-activating-managed-gateway-cleanup",
       "The service restarted while the install was at 'Activate managed gateway', so it did not finish. Start "
       "the install again, or retry from step 'activate-managed-gateway'."},
      {"runtime-cleanup-queued",
       "The service restarted while the runtime cleanup was running, so it did not finish. Run the runtime "
       "cleanup again."},
      {"runtime-cleanup-running",
       "The service restarted while the runtime cleanup was running, so it did not finish. Run the runtime "
       "cleanup again."},
      {"factory-resetting",
       "The service restarted while the factory reset was running, so it did not finish. Run the factory reset "
       "again."},
      {"something-else", "The service restarted while this work was running, so it did not finish. Start it again."},
  };
  for (const auto& c : cases) {
    // An empty recovery argument means nothing was put back, so none of these details ends with a
    // restore sentence.
    const auto record = interrupted_record(stored(InstallState::Running, c.step), {});
    EXPECT_EQ(record.state, InstallState::Failed) << c.step;
    // The new step is always the stored step plus "-interrupted", even for an unknown step such as
    // "something-else".
    EXPECT_EQ(record.step, c.step + "-interrupted");
    EXPECT_EQ(record.detail, c.detail);
    // The record is stamped again, so its time must be later than the stored 7.
    EXPECT_GT(record.updated_at_unix, 7u);
  }
}

// The closing sentence depends on the recovery result: notes with no failure give "was put back",
// and a failure gives the error text followed by where the kept backup copy lies.
TEST(InterruptedRecord, SaysWhetherTheStepWasPutBack) {
  const auto at = stored(InstallState::Running, "phase-3-installing-hermes-core");
  InterruptedStepRecovery restored;
  restored.step = ProvisionerStepId::InstallHermesCore;
  restored.notes = {"Restored managed Hermes runtime directory '/r'."};
  EXPECT_TRUE(interrupted_record(at, restored).detail.ends_with(" What the step had changed was put back."));

  InterruptedStepRecovery failed;
  failed.step = ProvisionerStepId::InstallHermesCore;
  failed.failure = "I/O error: Permission denied (os error 13)";
  failed.kept_backup = "/p/recovery-backups/runtime-root-5";
  EXPECT_TRUE(interrupted_record(at, failed)
                  .detail.ends_with(" Putting back what the step had changed failed: I/O error: Permission denied "
                                    "(os error 13). The copy of the runtime taken before the step is kept at "
                                    "'/p/recovery-backups/runtime-root-5' until the step next succeeds or a runtime "
                                    "cleanup removes it."));
}

class InterruptedAtStartup : public InstallRunTest {
 protected:
  void store(InstallState state, const std::string& step) {
    // Written as compact JSON and then loaded by a restart, so the service sees it exactly as a
    // startup would.
    write_file(server.progress_path(), tovi::json::to_compact(tovi::json::Json(stored(state, step))));
    server.restart();
  }
};

TEST_F(InterruptedAtStartup, FinishedRecordsAreLeftAlone) {
  // None of these four states counts as interrupted, so settling must leave the file byte for byte
  // unchanged.
  for (const auto state : {InstallState::Idle, InstallState::Blocked, InstallState::Completed, InstallState::Failed}) {
    store(state, "phase-3-installing-hermes-core");
    const std::string before = read_file(server.progress_path());
    settle_interrupted_work(server.service());
    EXPECT_EQ(read_file(server.progress_path()), before);
  }
}

TEST_F(InterruptedAtStartup, AStuckRecordNoLongerRefusesStartsAndActions) {
  put_draft();
  store(InstallState::Running, "phase-3-verifying-hermes-install");
  // Before settling, the stored running record alone is enough to refuse a start.
  ASSERT_EQ(start().status, 409);

  settle_interrupted_work(server.service());
  EXPECT_EQ(progress()["step"], "phase-3-verifying-hermes-install-interrupted");
  // The failed state is checked in the file as well as over HTTP, so the settled record is
  // persisted.
  EXPECT_EQ(tovi::json::Json::parse(read_file(server.progress_path()))["state"], "failed");
  // The restart kept nothing running: a new run is accepted and goes to its end.
  auto records = run_to_end();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["state"], "completed") << records.back().dump();
}

TEST_F(InterruptedAtStartup, PutsBackWhatTheCutOffStepChangedAndLeavesNoCopy) {
  put_draft();
  // A complete run first, so the runtime directory and the unit file exist before the step is cut
  // off.
  ASSERT_EQ(run_to_end().back()["state"], "completed");
  const auto engine = this->engine();
  const fs::path marker = engine.paths.runtime_root_dir / "before-the-step";
  write_file(marker, "kept");
  const std::string unit_before = read_file(unit_path());

  // The step took its snapshot, changed things, and the process died.
  ASSERT_TRUE(tovi::provisioner::capture_recovery_snapshot(engine, ProvisionerStepId::ActivateManagedGateway));
  fs::remove(marker);
  write_file(unit_path(), "[Unit]\nDescription=half written\n");
  store(InstallState::Running, "phase-3-activating-managed-gateway");

  // Settling must restore both the removed marker and the overwritten unit from the snapshot taken
  // above.
  settle_interrupted_work(server.service());
  const auto record = progress();
  EXPECT_EQ(record["step"], "phase-3-activating-managed-gateway-interrupted");
  EXPECT_TRUE(record["detail"].get<std::string>().ends_with(" What the step had changed was put back."))
      << record.dump();
  EXPECT_EQ(read_file(marker), "kept");
  EXPECT_EQ(read_file(unit_path()), unit_before);
  const fs::path backups = engine.paths.phase3_dir / "recovery-backups";
  // After a successful restore the backup copies are removed; the directory may be missing or
  // empty.
  EXPECT_TRUE(!fs::exists(backups) || fs::is_empty(backups));
}

// Each case builds its own service whose recovery config runs a fake systemctl, so the unit start
// can be observed.
TEST_F(InterruptedAtStartup, RecoveryActionsStartAgainTheUnitTheyMayHaveStopped) {
  struct Case {
    std::string step;
    std::string unit;
  };
  const Case cases[] = {{"factory-resetting", "tovi-hermes-ble.service"},
                        {"runtime-cleanup-running", "tovi-hermes-daemon.service"}};
  FakeSystemctl recovery_systemctl(server.root() / "recovery-bin");
  for (const auto& c : cases) {
    store(InstallState::Running, c.step);
    // The running service's recovery config is copied and only the systemctl program is changed.
    RecoveryConfig rc = server.service().recovery();
    rc.systemctl_program = recovery_systemctl.path().string();
    // Built over the same state, draft, secret and progress files, so it reads the record that
    // store() wrote.
    const LocalApiService service(server.state_path(), server.draft_path(), server.secret_path(),
                                  server.progress_path(), std::nullopt, rc);
    settle_interrupted_work(service);
    EXPECT_EQ(service.current_install_progress().step, c.step + "-interrupted");
    // A factory reset starts tovi-hermes-ble.service again and a runtime cleanup starts
    // tovi-hermes-daemon.service.
    EXPECT_TRUE(recovery_systemctl.is_active(c.unit)) << c.step;
  }
}

}  // namespace
