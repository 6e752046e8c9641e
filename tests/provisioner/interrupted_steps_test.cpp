// A step cut off by a kill leaves its snapshot on disk; at start-up it is put
// back like a failed step's, a copy cut off while being made is removed, and
// a snapshot that cannot be put back is kept, marked, and never tried again.

#include "provisioner/interrupted_steps.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "provisioner/provisioner.hpp"
#include "provisioner/recovery_snapshot.hpp"
#include "runtime/runtime_fixture.hpp"
#include "support/fake_system_tools.hpp"
#include "support/temp_dir.hpp"

namespace tovi::provisioner {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::ScopedEnv;
using Step = ProvisionerStepId;
using Notes = std::vector<std::string>;

// The unit the fake systemctl tracks; the expected restore notes quote this name.
constexpr const char* kUnit = "tovi-hermes-gateway.service";
// Contents from before the step, compared again after recovery to show that the originals came
// back.
constexpr const char* kEnvBefore = "TELEGRAM_BOT_TOKEN=123:abc\n";
constexpr const char* kWrapperBefore = "#!/bin/sh\nexec /opt/hermes \"$@\"\n";
constexpr const char* kUnitBefore = "[Unit]\nDescription=before the step\n";

// A device whose runtime, wrapper and unit were set up by earlier steps, with
// the gateway running; no Hermes binary, so CLI access is left alone.
struct Device {
  // Writes the env, the runtime config, the CLI wrapper and the unit file, and marks the unit
  // active and enabled, so a snapshot records the gateway as running.
  Device() {
    test::write_file(env_path(), kEnvBefore);
    test::write_file(p.paths.runtime_config_dir / "config.yaml", "model: m1\n");
    test::write_file(p.config.cli_bin_path, kWrapperBefore);
    test::write_file(p.config.gateway_service_unit_path, kUnitBefore);
    systemctl.set_active(kUnit, true).set_enabled(kUnit, true);
  }

  fs::path env_path() const { return p.paths.runtime_env_path(); }
  fs::path backups_dir() const { return p.paths.recovery_backups_dir(); }

  // Sorted listing of the backups directory. If the directory is missing, the error code is
  // swallowed and the list is empty.
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(backups_dir(), ec)) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  // What a step does before it is killed: it changes all of it.
  void step_changes_everything() {
    test::write_file(env_path(), "TELEGRAM_BOT_TOKEN=999:new\n");
    test::write_file(p.paths.runtime_root_dir / "half-installed", "x");
    fs::remove(p.paths.runtime_config_dir / "config.yaml");
    test::write_file(p.config.cli_bin_path, "#!/bin/sh\nexec /opt/new/hermes \"$@\"\n");
    fs::remove(p.config.gateway_service_unit_path);
    // Stopping and disabling the unit is what makes recovery re-enable and restart it.
    systemctl.set_active(kUnit, false).set_enabled(kUnit, false);
  }

  void expect_as_before() const {
    EXPECT_EQ(test::read_file(env_path()), kEnvBefore);
    EXPECT_EQ(test::read_file(p.paths.runtime_config_dir / "config.yaml"), "model: m1\n");
    EXPECT_FALSE(fs::exists(p.paths.runtime_root_dir / "half-installed"));
    EXPECT_EQ(test::read_file(p.config.cli_bin_path), kWrapperBefore);
    EXPECT_EQ(test::read_file(p.config.gateway_service_unit_path), kUnitBefore);
    EXPECT_TRUE(systemctl.is_active(kUnit));
    EXPECT_TRUE(systemctl.is_enabled(kUnit));
  }

  // The pause callback only records the durations asked for, so no test waits.
  InterruptedStepRecovery recover() {
    return recover_interrupted_steps(p, [this](std::chrono::milliseconds d) { pauses.push_back(d); });
  }

  test::TempDir dir;
  Provisioner p = testing::provisioner_under(dir.path());
  test::FakeSystemctl systemctl{dir / "fakes"};
  std::vector<std::chrono::milliseconds> pauses;
};

class InterruptedSteps : public ::testing::Test {
 protected:
  // Keeps TOVI_HERMES_CLI_GROUP out of the environment for the whole of each test.
  ScopedEnv no_group{"TOVI_HERMES_CLI_GROUP", std::nullopt};
};

TEST_F(InterruptedSteps, SnapshotIsARealCopyWithItsRecordBeside) {
  Device d;
  const auto snapshot = capture_recovery_snapshot(d.p, Step::MaterializeManagedRuntimeConfig);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
  ASSERT_TRUE(snapshot->runtime_backup.has_value());
  // A snapshot is one directory plus a record named after it with ".json" added, and nothing else
  // is written to the backups directory.
  EXPECT_EQ(d.backups(), (std::vector<fs::path>{snapshot->location, snapshot->record_path()}));
  EXPECT_EQ(snapshot->record_path().filename(), snapshot->location.filename().string() + ".json");

  // Its own bytes: a link would follow every later change of the runtime.
  const fs::path copied_env = *snapshot->runtime_backup / "data" / ".env";
  // A different inode and a link count of one show that the copy is a file of its own, not a hard
  // link to the original.
  struct stat original {}, copy {};
  ASSERT_EQ(::stat(d.env_path().c_str(), &original), 0);
  ASSERT_EQ(::stat(copied_env.c_str(), &copy), 0);
  EXPECT_NE(copy.st_ino, original.st_ino);
  EXPECT_EQ(copy.st_nlink, 1u);
  EXPECT_EQ(test::read_file(copied_env), kEnvBefore);

  // The record is mode 0640 and holds the step, whether there is a runtime copy, the gateway's
  // active and enabled state, and the restore_failed flag.
  EXPECT_EQ(test::file_mode(snapshot->record_path()), 0640u);
  const Json record = Json::parse(test::read_file(snapshot->record_path()));
  EXPECT_EQ(record["step"], "materialize-managed-runtime-config");
  EXPECT_EQ(record["runtime_backup"], true);
  EXPECT_EQ(record["gateway_was_active"], true);
  EXPECT_EQ(record["gateway_was_enabled"], true);
  EXPECT_EQ(record["restore_failed"], false);
  // The runtime's secrets stay in the copy only.
  EXPECT_FALSE(record.dump().contains("123:abc"));

  // Reading the record back yields a snapshot equal to the one returned when it was captured.
  const auto read_back = read_recovery_snapshot(snapshot->record_path());
  ASSERT_TRUE(read_back.has_value()) << read_back.error().display();
  EXPECT_EQ(*read_back, *snapshot);
}

TEST_F(InterruptedSteps, AKilledStepIsPutBackAndLeavesNoCopy) {
  struct Case {
    const char* name;
    bool runtime_before;
    std::optional<std::string> wrapper_before;
    Notes notes;  // {root}, {wrapper}, {unit} stand for the device's paths
  };
  const std::string reloaded = "Reloaded systemd after restoring the managed gateway unit.";
  const std::string reenabled = "Re-enabled managed gateway service 'tovi-hermes-gateway.service'.";
  const std::string restarted =
      "Restarted managed gateway service 'tovi-hermes-gateway.service' after restoring Hermes config.";
  const Case cases[] = {
      {"runtime, wrapper and unit before",
       true,
       kWrapperBefore,
       {"Restored managed Hermes runtime directory '{root}'.", "Restored managed Hermes CLI wrapper '{wrapper}'.",
        "Restored managed gateway unit file '{unit}'.", reloaded, reenabled, restarted}},
      {"no runtime and no wrapper before",
       false,
       std::nullopt,
       {"Removed managed Hermes runtime directory '{root}' because it did not exist before the failed step.",
        "Removed managed Hermes CLI wrapper '{wrapper}'.", "Restored managed gateway unit file '{unit}'.", reloaded,
        reenabled, restarted}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    // With no runtime or wrapper before the snapshot, recovery removes what the step created
    // instead of restoring it.
    if (!c.runtime_before) fs::remove_all(d.p.paths.runtime_root_dir);
    if (!c.wrapper_before) fs::remove(d.p.config.cli_bin_path);
    // The snapshot object goes away with the process; only the disk remembers.
    ASSERT_TRUE(capture_recovery_snapshot(d.p, Step::InstallHermesCore).has_value());
    d.step_changes_everything();

    const auto recovery = d.recover();
    EXPECT_EQ(recovery.step, Step::InstallHermesCore);
    EXPECT_EQ(recovery.failure, std::nullopt);
    EXPECT_EQ(recovery.kept_backup, std::nullopt);
    Notes expected;
    for (const auto& note : c.notes) {
      // fmt::runtime is needed because the templates are not compile-time strings; the named
      // arguments fill in {root}, {wrapper} and {unit}.
      expected.push_back(fmt::format(fmt::runtime(note), fmt::arg("root", d.p.paths.runtime_root_dir.string()),
                                     fmt::arg("wrapper", d.p.config.cli_bin_path.string()),
                                     fmt::arg("unit", d.p.config.gateway_service_unit_path.string())));
    }
    // Notes come in a fixed order: runtime, wrapper, unit, then reload, re-enable and restart.
    EXPECT_EQ(recovery.notes, expected);
    if (c.runtime_before) {
      d.expect_as_before();
    } else {
      EXPECT_FALSE(fs::exists(d.p.paths.runtime_root_dir));
      EXPECT_FALSE(fs::exists(d.p.config.cli_bin_path));
    }
    // A successful restore removes both the copy and its record.
    EXPECT_TRUE(d.backups().empty());
  }
}

TEST_F(InterruptedSteps, ACopyCutOffWhileBeingMadeIsOnlyRemoved) {
  Device d;
  // runtime-root-5 has a copy but no record, and runtime-root-6 has only a temporary record, so
  // neither is a complete snapshot. notes.txt does not follow the naming and must stay.
  test::write_file(d.backups_dir() / "runtime-root-5" / "data" / ".env", "TELEGRAM_BOT");
  test::write_file(d.backups_dir() / "runtime-root-6.json.tmp", "{\"version\"");
  test::write_file(d.backups_dir() / "notes.txt", "not ours");
  d.step_changes_everything();
  const auto calls = d.systemctl.calls().size();

  const auto recovery = d.recover();
  EXPECT_EQ(recovery.step, std::nullopt);
  EXPECT_EQ(recovery.failure, std::nullopt);
  // Only the orphaned copy gets a note; the temporary record is removed without one.
  EXPECT_EQ(recovery.notes, (Notes{fmt::format("Removed incomplete recovery copy '{}'.",
                                               (d.backups_dir() / "runtime-root-5").string())}));
  EXPECT_EQ(d.backups(), (std::vector<fs::path>{d.backups_dir() / "notes.txt"}));
  // The step had not started: what is there now stays.
  EXPECT_EQ(test::read_file(d.env_path()), "TELEGRAM_BOT_TOKEN=999:new\n");
  // No systemctl calls were made, because nothing was restored.
  EXPECT_EQ(d.systemctl.calls().size(), calls);
}

TEST_F(InterruptedSteps, OnlyTheNewestSnapshotIsPutBack) {
  Device d;
  ASSERT_TRUE(capture_recovery_snapshot(d.p, Step::InstallHermesCore).has_value());
  // The newer snapshot captures this changed env, so the restored file shows which snapshot was
  // used.
  test::write_file(d.env_path(), "TELEGRAM_BOT_TOKEN=between\n");
  const auto newer = capture_recovery_snapshot(d.p, Step::VerifyHermesInstall);
  ASSERT_TRUE(newer.has_value());
  // front() of the sorted listing is taken as the older snapshot's directory, and the assertion
  // checks that it differs from the newer one.
  const auto older = d.backups().front();
  ASSERT_NE(older, newer->location);
  d.step_changes_everything();

  const auto recovery = d.recover();
  EXPECT_EQ(recovery.step, Step::VerifyHermesInstall);
  EXPECT_EQ(recovery.failure, std::nullopt);
  ASSERT_FALSE(recovery.notes.empty());
  EXPECT_EQ(recovery.notes.front(),
            fmt::format("Removed older recovery snapshot '{}' of step 'install-hermes-core': only the newest one "
                        "is put back.",
                        older.string()));
  EXPECT_EQ(test::read_file(d.env_path()), "TELEGRAM_BOT_TOKEN=between\n");
  EXPECT_TRUE(d.backups().empty());
}

TEST_F(InterruptedSteps, AFailedRestoreKeepsCopyAndRecordAndIsNotTriedAgain) {
  struct Case {
    const char* name;
    // breakage runs after the step's changes to make the restore fail, and failure builds the
    // error text expected for that case.
    std::function<void(Device&, const ManagedRuntimeRecoverySnapshot&)> breakage;
    std::function<std::string(const Device&)> failure;
    // The copy was gone, so the runtime stays as the step left it.
    bool copy_gone;
  };
  const Case cases[] = {
      {"daemon-reload fails",
       [](Device& d, const ManagedRuntimeRecoverySnapshot&) {
         // The fake answers daemon-reload with exit code 1 and "Access denied" on standard error.
         d.systemctl.on("daemon-reload", 1, "", "Access denied");
       },
       [](const Device& d) {
         return fmt::format("systemctl daemon-reload for managed Hermes gateway cleanup command failed: {} "
                            "daemon-reload (exit code 1): Access denied",
                            d.p.config.systemctl_bin);
       },
       false},
      {"the copy is gone",
       [](Device&, const ManagedRuntimeRecoverySnapshot& s) { fs::remove_all(*s.runtime_backup); },
       [](const Device&) { return ProvisionerError::io_errno(ENOENT).display(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    const auto snapshot = capture_recovery_snapshot(d.p, Step::ActivateManagedGateway);
    ASSERT_TRUE(snapshot.has_value());
    d.step_changes_everything();
    c.breakage(d, *snapshot);

    const auto recovery = d.recover();
    EXPECT_EQ(recovery.step, Step::ActivateManagedGateway);
    EXPECT_EQ(recovery.failure, c.failure(d));
    // The record on disk is rewritten with restore_failed set, which is what stops a second
    // attempt.
    const Json record = Json::parse(test::read_file(snapshot->record_path()));
    EXPECT_EQ(record["restore_failed"], true);
    if (c.copy_gone) {
      EXPECT_EQ(recovery.kept_backup, std::nullopt);
      // Nothing is removed without the copy to put in its place.
      EXPECT_EQ(test::read_file(d.env_path()), "TELEGRAM_BOT_TOKEN=999:new\n");
    } else {
      // The intact copy is reported as kept and still holds the original env.
      EXPECT_EQ(recovery.kept_backup, snapshot->runtime_backup);
      EXPECT_EQ(test::read_file(*snapshot->runtime_backup / "data" / ".env"), kEnvBefore);
    }

    // Later work may lie over it: the next start-up leaves it alone.
    const auto entries = d.backups();
    const auto calls = d.systemctl.calls().size();
    const auto again = d.recover();
    EXPECT_EQ(again.step, std::nullopt);
    EXPECT_TRUE(again.notes.empty());
    EXPECT_EQ(again.failure, std::nullopt);
    EXPECT_EQ(d.backups(), entries);
    EXPECT_EQ(d.systemctl.calls().size(), calls);
  }
}

// With an empty backups directory, recovery reports no step, no notes and no failure.
TEST_F(InterruptedSteps, NothingToDoWithoutBackups) {
  Device d;
  const auto recovery = d.recover();
  EXPECT_EQ(recovery.step, std::nullopt);
  EXPECT_TRUE(recovery.notes.empty());
  EXPECT_EQ(recovery.failure, std::nullopt);
  // Not a single systemctl call is made when there is nothing to recover.
  EXPECT_TRUE(d.systemctl.calls().empty());
}

}  // namespace
}  // namespace tovi::provisioner
