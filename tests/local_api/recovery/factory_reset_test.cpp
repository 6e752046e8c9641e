// Factory reset: the device goes back to BLE onboarding, keeping its network
// unless asked to wipe what the appliance manages, and the reset ends only
// once the onboarding service has written a new state file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/io_error.hpp"
#include "common/logging.hpp"
#include "local_api/recovery/factory_reset.hpp"
#include "recovery_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace tovi::test;
using namespace tovi::api;
using tovi::json::Json;
namespace fs = std::filesystem;

// The detail every queued and running record carries while a reset that keeps the network is under
// way; the last record has its own detail.
constexpr std::string_view kPreserveDetail =
    "Returning the Pi to BLE onboarding while preserving the current network path for faster retesting.";
// The detail of queued and running records when the request sets wipe_network_config.
constexpr std::string_view kWipeDetail =
    "Returning the Pi to BLE onboarding and removing tovi-managed Wi-Fi settings. The current browser session may "
    "lose contact.";
// The message in the 202 body when a reset that keeps the network is accepted.
constexpr std::string_view kPreserveMessage =
    "Factory reset accepted. The Pi is reopening BLE onboarding while preserving the current network path for "
    "repeat testing.";
constexpr std::string_view kWipeMessage =
    "Factory reset accepted. The Pi is clearing staged setup, reopening BLE onboarding, and removing tovi-managed "
    "Wi-Fi credentials.";
// A state file that a successful reset must replace with RecoveryFixture::kFreshState.
constexpr std::string_view kOldState = R"({"version":1,"provisioning":"connected","setup_complete":true})";
constexpr std::string_view kProfile = "[connection]\nid=tovi-hermes\n";
// A supplicant configuration without the managed marker line, which a wipe keeps unless the
// request also forces it.
constexpr std::string_view kUnmarkedWpa = "ctrl_interface=DIR=/var/run/wpa_supplicant\nnetwork={\n  ssid=\"home\"\n}\n";
// The same configuration with the marker comment, which a wipe removes.
constexpr std::string_view kMarkedWpa =
    "ctrl_interface=DIR=/var/run/wpa_supplicant\n# tovi-hermes managed\nnetwork={\n  ssid=\"tovi\"\n}\n";
// The network tool calls a wipe makes, in this order: delete the appliance's connection profile,
// then reload.
const Calls kNmcliCalls = {{"connection", "delete", "tovi-hermes"}, {"connection", "reload"}};

// A configured device: state file, completion marker, draft, the appliance's
// network settings, and runtime files a reset must leave alone.
void lay_out_device(const RecoveryFixture& f, std::optional<std::string_view> wpa = kMarkedWpa) {
  // Reading this back unchanged proves that a refused or failed request left the state untouched.
  write_file(f.server.state_path(), kOldState);
  write_file(f.config().bootstrap_complete_path, "");
  write_file(f.config().network_profile_path, kProfile);
  // With std::nullopt no supplicant file exists at all, which the wipe cases use for "no file".
  if (wpa) write_file(f.config().wpa_supplicant_conf_path, *wpa);
  // The gateway unit and health history are runtime files, and a reset of any kind must leave them
  // in place.
  write_file(f.config().gateway_unit_path, "[Unit]\n");
  write_file(f.config().health_history_path, "{}");
  f.put_draft();
}

// Builds the expected systemctl calls, each verb paired with the BLE unit; for example, {"stop",
// "start"} gives {{"stop", kBleUnit}, {"start", kBleUnit}}.
Calls ble_calls(std::initializer_list<std::string_view> verbs) {
  Calls out;
  for (auto verb : verbs) out.push_back({std::string(verb), std::string(kBleUnit)});
  return out;
}

std::size_t count_lines(const LogCapture& logs, std::string_view text) {
  std::size_t n = 0;
  // The bool from contains adds 0 or 1, so this counts the lines holding the text anywhere, not
  // exact matches.
  for (const auto& line : logs.lines()) n += line.contains(text);
  return n;
}

// The warning that BLE onboarding is started again after a failure, which
// comes once and before the reset's own failure warning.
void expect_onboarding_reopened(const LogCapture& logs, const std::string& detail) {
  using tovi::log::format_event;
  using tovi::log::Level;
  // Both lines are compared in full as format_event builds them, so the error detail and the unit
  // field must match exactly.
  expect_logged_once_before(
      logs.lines(),
      format_event(Level::Warn, "tovi_local_api",
                   "factory reset failed after BLE onboarding was stopped; starting it again",
                   {{"error", detail}, {"unit", std::string(kBleUnit)}}),
      format_event(Level::Warn, "tovi_local_api", "factory reset failed", {{"error", detail}}));
}

// Checks every record except the last one, which is the record that ends the action and carries
// its own state and detail.
void expect_progress_through(const RecoveryFixture::ActionRun& run, std::string_view detail) {
  ASSERT_FALSE(run.records.empty());
  EXPECT_EQ(state_and_step(run.records.front()), "queued factory-reset-queued");
  for (std::size_t i = 0; i + 1 < run.records.size(); ++i) {
    // The first record is queued and each one between it and the last is running, all with the
    // same detail.
    EXPECT_EQ(state_and_step(run.records[i]), i == 0 ? "queued factory-reset-queued" : "running factory-resetting");
    EXPECT_EQ(run.records[i]["detail"], detail);
  }
}

TEST(FactoryReset, ForcingTheSupplicantWithoutTheWipeAndOtherRefusalsChangeNothing) {
  struct Case {
    std::string body;
    HeaderList headers;
    int status;
    std::string answer;  // empty: only the status is ours to check
  };
  const std::string force_alone =
      R"({"error":"force_clear_wpa_supplicant requires wipe_network_config to be enabled"})";
  // Refusals are checked in turn: force without a true wipe gives 400, a missing write header
  // gives 401 even with a valid body, an empty body gives 400, and a wrongly typed field gives
  // 422.
  const Case cases[] = {
      {R"({"force_clear_wpa_supplicant":true})", write_headers(), 400, force_alone},
      {R"({"wipe_network_config":false,"force_clear_wpa_supplicant":true})", write_headers(), 400, force_alone},
      {R"({"wipe_network_config":true})", {}, 401, R"({"error":"missing local setup write header"})"},
      {"", write_headers(), 400, ""},
      {R"({"wipe_network_config":"yes"})", write_headers(), 422, ""},
  };
  RecoveryFixture f;
  lay_out_device(f);
  // A record unlike the default, so any write by a refused request would show.
  const InstallProgress before{InstallState::Completed, "earlier-step", "earlier detail", 7};
  f.server.service().set_install_progress(before);
  for (const auto& c : cases) {
    auto r = f.post(kFactoryResetPath, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.body;
    }
    // Checked after each request, so a single refused case that touches progress fails on its own
    // body.
    EXPECT_EQ(f.server.service().current_install_progress(), before) << c.body;
  }
  // No background work started, and neither the files nor any tool were touched.
  EXPECT_FALSE(f.server.service().work_active());
  EXPECT_EQ(read_file(f.server.state_path()), kOldState);
  EXPECT_TRUE(fs::exists(f.server.draft_path()));
  EXPECT_TRUE(f.systemctl->calls().empty());
  EXPECT_TRUE(f.nmcli->calls().empty());
}

TEST(FactoryReset, WithoutTheWipeTheDeviceReturnsToOnboardingAndKeepsItsNetwork) {
  RecoveryFixture f;
  lay_out_device(f);

  // An empty object asks for no wipe.
  const auto run = f.run(kFactoryResetPath, "{}");
  EXPECT_EQ(run.response.body, accepted_body(kPreserveMessage));
  EXPECT_EQ(run.response.header("content-type"), "application/json");
  expect_progress_through(run, kPreserveDetail);
  // Exactly three records: queued, running, then the default idle record that onboarding leaves
  // behind.
  EXPECT_EQ(run.states_and_steps(), (std::vector<std::string>{"queued factory-reset-queued",
                                                              "running factory-resetting",
                                                              "idle waiting-for-configuration"}));
  expect_default_record(run.last());

  // BLE onboarding is stopped, its failed state is cleared, and then it is started once.
  EXPECT_EQ(f.systemctl->calls(), ble_calls({"stop", "reset-failed", "start"}));
  // The onboarding service was started with the old state and the marker gone.
  EXPECT_EQ(f.ble_notes(), "absent\n");
  EXPECT_EQ(read_file(f.server.state_path()), RecoveryFixture::kFreshState);
  EXPECT_FALSE(fs::exists(f.config().bootstrap_complete_path));
  EXPECT_FALSE(fs::exists(f.server.draft_path()));
  // The stored secrets go with the draft.
  EXPECT_FALSE(fs::exists(f.server.secret_path()));
  // The network stays as it was, and so do the runtime and its history.
  EXPECT_EQ(read_file(f.config().network_profile_path), kProfile);
  EXPECT_EQ(read_file(f.config().wpa_supplicant_conf_path), kMarkedWpa);
  EXPECT_TRUE(f.nmcli->calls().empty());
  EXPECT_TRUE(f.wpa_cli->calls().empty());
  EXPECT_TRUE(fs::exists(f.config().gateway_unit_path));
  EXPECT_TRUE(fs::exists(f.config().health_history_path));
}

TEST(FactoryReset, TheNetworkWipeRemovesOnlyWhatTheApplianceManages) {
  struct Case {
    const char* name;
    std::optional<std::string_view> wpa;
    bool force;
    bool unreadable;
    bool wpa_removed;
    // Nothing: the reset succeeds.
    std::optional<std::string> failure;
  };
  // wpa_removed holds for a marked file, or for any file that exists when the request forces it; a
  // forced file is removed even if it cannot be read.
  const Case cases[] = {
      {"unmarked file stays", kUnmarkedWpa, false, false, false, std::nullopt},
      {"marked file goes", kMarkedWpa, false, false, true, std::nullopt},
      {"forced file goes unread", kUnmarkedWpa, true, true, true, std::nullopt},
      {"no file", std::nullopt, false, false, false, std::nullopt},
      {"no file, forced", std::nullopt, true, false, false, std::nullopt},
      {"unreadable unmarked file", kUnmarkedWpa, false, true, false,
       ": " + tovi::common::errno_text(EACCES)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the unreadable case that expects a failure needs the read to fail, so it is the one
    // skipped under root.
    if (c.unreadable && c.failure && ::geteuid() == 0) continue;  // root reads it anyway
    RecoveryFixture f;
    lay_out_device(f, c.wpa);
    const fs::path wpa = f.config().wpa_supplicant_conf_path;
    if (c.unreadable) {
      // Mode 0 makes the reset's read fail with EACCES for any user but root.
      ASSERT_EQ(::chmod(wpa.c_str(), 0), 0);
    }

    const auto run = f.run(kFactoryResetPath, c.force
                                                  ? R"({"wipe_network_config":true,"force_clear_wpa_supplicant":true})"
                                                  : R"({"wipe_network_config":true})");
    EXPECT_EQ(run.response.body, accepted_body(kWipeMessage));
    expect_progress_through(run, kWipeDetail);
    if (c.failure) {
      EXPECT_EQ(state_and_step(run.last()), "failed factory-reset-failed");
      // The detail is "failed to read <path>: " followed by the errno text for EACCES.
      EXPECT_EQ(run.last()["detail"], "failed to read " + wpa.string() + *c.failure);
      // Only the start that brings onboarding back after the failure.
      EXPECT_EQ(f.systemctl->calls_with("start"), ble_calls({"start"}));
    } else {
      expect_default_record(run.last());
      // On success this is the regular start after the files are cleared.
      EXPECT_EQ(f.systemctl->calls_with("start"), ble_calls({"start"}));
    }
    // The network tool ran even in the failing case, so its calls come before the supplicant file
    // is read.
    EXPECT_EQ(f.nmcli->calls(), kNmcliCalls);
    EXPECT_FALSE(fs::exists(f.config().network_profile_path));
    EXPECT_EQ(fs::exists(wpa), c.wpa && !c.wpa_removed);
    // wpa_cli is told to reconfigure only when the file was actually removed.
    EXPECT_EQ(f.wpa_cli->calls(), c.wpa_removed ? Calls{{"reconfigure"}} : Calls{});
    if (c.wpa && !c.wpa_removed) {
      ::chmod(wpa.c_str(), 0600);
      EXPECT_EQ(read_file(wpa), *c.wpa);
    }
  }
}

TEST(FactoryReset, WithoutANewStateFileTheResetFailsAfterItsWait) {
  // A short wait keeps the test fast, and this fake onboarding never writes a state file.
  RecoveryFixture f({.state_file_wait = 500ms});
  f.ble_writes_state_after(std::nullopt);
  lay_out_device(f);
  LogCapture logs;

  const auto run = f.run(kFactoryResetPath, "{}");
  // The detail that ends a reset when the state file does not come back within state_file_wait.
  const std::string timeout = "timed out waiting for " + f.server.state_path().string() + " to be recreated";
  EXPECT_EQ(state_and_step(run.last()), "failed factory-reset-failed");
  EXPECT_EQ(run.last()["detail"], timeout);
  // The reset's own failure warning is logged exactly once.
  EXPECT_EQ(count_lines(logs, tovi::log::format_event(tovi::log::Level::Warn, "tovi_local_api", "factory reset failed",
                                                      {{"error", timeout}})),
            1u)
      << logs.text();
  // Started once more after the wait, in case it had ended meanwhile.
  expect_onboarding_reopened(logs, timeout);
  // The second start is the one that reopens onboarding after the timeout.
  EXPECT_EQ(f.systemctl->calls(), ble_calls({"stop", "reset-failed", "start", "start"}));
  // The old state was removed and nothing recreated it.
  EXPECT_FALSE(fs::exists(f.server.state_path()));
}

TEST(FactoryReset, MissingNmcliOnlyWarnsAndTheResetGoesOn) {
  std::string nmcli;
  RecoveryFixture f({.adjust = [&nmcli](RecoveryConfig& r) {
    // Points the network tool at a program that does not exist in the same directory, so running
    // it fails.
    r.nmcli_program = (std::filesystem::path(r.nmcli_program).parent_path() / "no-nmcli").string();
    nmcli = r.nmcli_program;
  }});
  lay_out_device(f, kMarkedWpa);
  LogCapture logs;

  // Despite both tool failures, the reset ends in the default record and still removes the files.
  const auto run = f.run(kFactoryResetPath, R"({"wipe_network_config":true})");
  expect_default_record(run.last());
  EXPECT_FALSE(fs::exists(f.config().network_profile_path));
  EXPECT_FALSE(fs::exists(f.config().wpa_supplicant_conf_path));
  EXPECT_EQ(f.wpa_cli->calls(), (Calls{{"reconfigure"}}));

  std::vector<std::string> warnings;
  for (const auto& line : logs.lines()) {
    if (line.contains("best-effort recovery command failed")) warnings.push_back(line);
  }
  // One warning for each of the two network tool calls, in call order.
  ASSERT_EQ(warnings.size(), 2u) << logs.text();
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string display = nmcli + " " + (i == 0 ? "connection delete tovi-hermes" : "connection reload");
    const std::string line = tovi::log::format_event(tovi::log::Level::Warn, "tovi_local_api",
                                                     "best-effort recovery command failed",
                                                     {{"error", "failed to execute " + display + ": @"}});
    // Only the text before '@' is compared, so the errno text after "failed to execute <cmd>: "
    // may be anything.
    EXPECT_TRUE(warnings[i].starts_with(line.substr(0, line.find('@')))) << warnings[i];
  }
}

TEST(FactoryReset, ASecondResetWhileTheFirstRunsIsRefused) {
  RecoveryFixture f;
  lay_out_device(f);
  // Calls of stop block until release(), which keeps the first reset running.
  f.hold("stop");

  ASSERT_EQ(f.post(kFactoryResetPath, "{}").status, 202);
  // Round 0 checks right after the accept; round 1 checks once the reset is blocked inside stop
  // and reports running.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      f.wait_for_call("stop");
      const Json running = f.progress();
      EXPECT_EQ(state_and_step(running), "running factory-resetting");
      EXPECT_EQ(running["detail"], kPreserveDetail);
    }
    // The second reset is refused with 409 whether or not it asks for a wipe.
    for (const auto body : {"{}", R"({"wipe_network_config":true})"}) {
      auto r = f.post(kFactoryResetPath, body);
      EXPECT_EQ(r.status, 409) << body;
      EXPECT_EQ(r.body, kUnavailableBody) << body;
    }
  }
  // Once released, the first reset completes normally, and it makes no network tool calls because
  // it asked for no wipe.
  f.release();
  f.wait_until_idle();
  expect_default_record(f.progress());
  EXPECT_EQ(f.systemctl->calls(), ble_calls({"stop", "reset-failed", "start"}));
  EXPECT_TRUE(f.nmcli->calls().empty());
}

// Every failure after BLE onboarding was stopped starts it again: with it
// stopped (and after a wipe without the Wi-Fi profile), nothing reaches the
// device any more.
TEST(FactoryReset, AFailedStepStopsEveryLaterOneButBringsOnboardingBack) {
  // Something in the way where a file is to be removed.
  const auto block = [](const fs::path& p) {
    // Replaces whatever is at p and writes a file under p, so a later removal of p as a file meets
    // a non-empty directory.
    fs::remove(p);
    write_file(p / "in-the-way", "x");
  };
  struct Case {
    const char* name;
    std::function<void(RecoveryConfig&)> adjust;
    std::function<void(RecoveryFixture&)> break_it;
    // The detail's beginning, and whether that is all of it.
    std::function<std::string(const RecoveryFixture&)> detail;
    bool exact;
    Calls systemctl;
    bool state_removed, marker_removed, nmcli_called, wpa_removed;
    // Whether BLE onboarding had been stopped, and so is started again.
    bool reopened;
  };
  // Read from the config after adjust has run, so the expected text names the program the reset
  // actually tried.
  const auto systemctl_of = [](const RecoveryFixture& f) { return f.config().systemctl_program; };
  // The order of steps follows from the expectations: draft, stop onboarding, state file, marker,
  // network tool, profile, supplicant file, then start. A missing systemctl does not end the reset
  // at stop or reset-failed, because the recorded detail names the start.
  const Case cases[] = {
      {"draft cannot be cleared", nullptr, [&](RecoveryFixture& f) { block(f.server.draft_path()); },
       [](const RecoveryFixture&) { return std::string(); }, false, {}, false, false, false, false, false},
      {"state file cannot be removed", nullptr, [&](RecoveryFixture& f) { block(f.server.state_path()); },
       [](const RecoveryFixture& f) { return "failed to update " + f.server.state_path().string() + ": "; }, false,
       ble_calls({"stop", "reset-failed", "start"}), false, false, false, false, true},
      {"marker cannot be removed", nullptr, [&](RecoveryFixture& f) { block(f.config().bootstrap_complete_path); },
       [](const RecoveryFixture& f) {
         return "failed to update " + f.config().bootstrap_complete_path.string() + ": ";
       },
       false, ble_calls({"stop", "reset-failed", "start"}), true, false, false, false, true},
      {"network profile cannot be removed", nullptr,
       [&](RecoveryFixture& f) { block(f.config().network_profile_path); },
       [](const RecoveryFixture& f) { return "failed to update " + f.config().network_profile_path.string() + ": "; },
       false, ble_calls({"stop", "reset-failed", "start"}), true, true, true, false, true},
      {"supplicant configuration cannot be read", nullptr,
       [&](RecoveryFixture& f) { block(f.config().wpa_supplicant_conf_path); },
       [](const RecoveryFixture& f) {
         return "failed to read " + f.config().wpa_supplicant_conf_path.string() + ": ";
       },
       false, ble_calls({"stop", "reset-failed", "start"}), true, true, true, false, true},
      {"onboarding service fails to start", nullptr,
       [](RecoveryFixture& f) { f.systemctl->program().script("start", "echo 'Job failed.' >&2; exit 1"); },
       [&](const RecoveryFixture& f) {
         return "command failed: " + systemctl_of(f) + " start " + std::string(kBleUnit) + " (exit status: 1)";
       },
       true, ble_calls({"stop", "reset-failed", "start", "start"}), true, true, true, true, true},
      {"service manager missing",
       [](RecoveryConfig& r) {
         r.systemctl_program = (std::filesystem::path(r.systemctl_program).parent_path() / "no-systemctl").string();
       },
       nullptr,
       [&](const RecoveryFixture& f) {
         return "failed to execute " + systemctl_of(f) + " start " + std::string(kBleUnit) + ": ";
       },
       false, {}, true, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryFixture f({.adjust = c.adjust});
    // Started again, onboarding writes no state file: what the failure left stays visible.
    f.ble_writes_state_after(std::nullopt);
    lay_out_device(f, kMarkedWpa);
    // The missing service manager case has no break_it and relies on adjust alone.
    if (c.break_it) c.break_it(f);
    LogCapture logs;

    // Every case asks for a wipe, so the network steps are reached unless an earlier step fails.
    const auto run = f.run(kFactoryResetPath, R"({"wipe_network_config":true})");
    const Json& last = run.last();
    EXPECT_EQ(state_and_step(last), "failed factory-reset-failed");
    const std::string detail = last["detail"];
    // Built from f, so the paths match the ones this fixture configured.
    const std::string expected = c.detail(f);
    if (c.exact) {
      EXPECT_EQ(detail, expected);
    } else {
      // When the case is not exact, expected is only a prefix; the detail must go on past it and
      // end with ")".
      EXPECT_TRUE(detail.starts_with(expected) && detail.ends_with(")") && detail.size() > expected.size())
          << detail;
    }
    EXPECT_EQ(count_lines(logs, tovi::log::format_event(tovi::log::Level::Warn, "tovi_local_api",
                                                        "factory reset failed", {{"error", detail}})),
              1u)
        << logs.text();
    // The reopen warning appears only when onboarding had been stopped before the failure.
    if (c.reopened) {
      expect_onboarding_reopened(logs, detail);
    } else {
      EXPECT_EQ(count_lines(logs, "starting it again"), 0u) << logs.text();
    }

    EXPECT_EQ(f.systemctl->calls(), c.systemctl);
    // EXPECT_NE against the flag means the file exists exactly when it was not removed.
    EXPECT_NE(fs::exists(f.server.state_path()), c.state_removed);
    EXPECT_NE(fs::exists(f.config().bootstrap_complete_path), c.marker_removed);
    EXPECT_EQ(f.nmcli->calls(), c.nmcli_called ? kNmcliCalls : Calls{});
    EXPECT_NE(fs::exists(f.config().wpa_supplicant_conf_path), c.wpa_removed);
    // The reconfigure call follows only the supplicant file's removal.
    EXPECT_EQ(f.wpa_cli->calls(), c.wpa_removed ? Calls{{"reconfigure"}} : Calls{});
  }
}

}  // namespace
