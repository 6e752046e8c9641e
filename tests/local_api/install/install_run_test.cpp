// Whole provisioning runs started over HTTP and followed on the progress
// stream, with fakes for every outside program and peer.

#include <gtest/gtest.h>

#include <map>

#include "install_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace tovi::test;
namespace fs = std::filesystem;
namespace prov = tovi::provisioner;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class InstallRun : public InstallRunTest {};

// Each record becomes "state step", so a whole run can be compared as one vector.
std::vector<std::string> steps_of(const std::vector<Json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(state_and_step(r));
  return out;
}

// The sequence expected from a run that passes every step: one running record per entry of
// kAllSteps, in that order, followed by the given final record.
std::vector<std::string> every_step_then(std::string last) {
  std::vector<std::string> out;
  for (const auto step : prov::kAllSteps) out.push_back(running(step));
  out.push_back(std::move(last));
  return out;
}

// Content and modification time of every regular file below the roots.
std::map<fs::path, std::pair<std::string, fs::file_time_type>> files_below(const std::vector<fs::path>& roots,
                                                                           const fs::path& except) {
  std::map<fs::path, std::pair<std::string, fs::file_time_type>> out;
  for (const auto& root : roots) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      // The except path is skipped because every run rewrites it. All other files are compared by
      // content and write time, so rewriting a file with identical bytes still counts as a change.
      if (!entry.is_regular_file() || entry.path() == except) continue;
      out[entry.path()] = {read_file(entry.path()), entry.last_write_time()};
    }
  }
  return out;
}

bool no_backups_left(const prov::Provisioner& engine) {
  const fs::path dir = engine.paths.recovery_backups_dir();
  // A backup directory that is missing and one that is empty count the same: no snapshot was left
  // behind.
  return !fs::exists(dir) || fs::is_empty(dir);
}

TEST_F(InstallRun, AFullRunReportsEveryStepAndLeavesTheGatewayActive) {
  put_draft();
  const auto records = run_to_end();
  const auto engine = this->engine();
  // ASSERT because the loop below indexes records by step position.
  ASSERT_EQ(steps_of(records), every_step_then("completed phase-3-managed-gateway-active"));
  for (std::size_t i = 0; i < prov::kAllSteps.size(); ++i) {
    EXPECT_EQ(records[i]["detail"], prov::progress_detail(prov::kAllSteps[i]));
  }
  EXPECT_EQ(records.back()["detail"],
            "Hermes install, validation, managed runtime config materialization, and gateway activation completed. "
            "Service 'tovi-hermes-gateway.service' is active. Runtime artifacts remain under " +
                engine.paths.runtime_root_dir.string() + ".");
  // The final record must be the same over the stream, from the progress endpoint and in the file
  // on disk.
  EXPECT_EQ(progress(), records.back());
  EXPECT_EQ(Json::parse(read_file(server.progress_path())), records.back());

  const Json checkpoints = Json::parse(server.client().get(kCheckpointsPath).body);
  ASSERT_EQ(checkpoints.size(), 11u);
  for (const auto& c : checkpoints) {
    EXPECT_EQ(c["completed"], true) << c;
    EXPECT_TRUE(c["completed_at_unix"].is_number_unsigned()) << c;
  }

  const auto& paths = engine.paths;
  for (const auto& file : {paths.install_plan_path, paths.secret_bundle_path, paths.secret_key_path,
                           paths.config_preview_path, paths.checkpoint_path, paths.generated_config_path,
                           paths.install_context_path, paths.install_receipt_path, paths.install_verification_path,
                           paths.provider_validation_path, paths.gateway_validation_path}) {
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
  }
  // No webhook gateway: no routes file.
  EXPECT_FALSE(fs::exists(paths.runtime_webhook_subscriptions_path()));
  EXPECT_TRUE(no_backups_left(engine));
  // The provider is queried once, at /v1/models. Telegram is also asked once, through the getChat
  // reply set up in SetUp.
  ASSERT_EQ(provider.requests().size(), 1u);
  EXPECT_EQ(provider.requests()[0].target, "/v1/models");
  EXPECT_EQ(telegram.requests().size(), 1u);

  const std::string token(kBotToken);
  // Pairs is a vector, so both the order and the values of the config sets must match. The bot
  // token reaches the fake binary as it is, and the base URL carries the draft's /v1 suffix.
  const Pairs expected_sets{
      {"timezone", "Europe/Berlin"}, {"telegram.allowed_chats", "42"}, {"discord.allowed_channels", ""},
      {"platforms.webhook.enabled", "false"}, {"platforms.webhook.extra.host", "0.0.0.0"},
      {"platforms.webhook.extra.port", "8644"}, {"model.api_mode", ""},
      {"auxiliary.title_generation.provider", "auto"}, {"auxiliary.title_generation.model", ""},
      {"model.provider", "custom"}, {"model.default", "m1"}, {"model.base_url", provider.base_url() + "/v1"},
      {"TELEGRAM_ALLOWED_USERS", ""}, {"DISCORD_ALLOWED_USERS", ""}, {"TELEGRAM_BOT_TOKEN", token},
      {"DISCORD_BOT_TOKEN", ""}, {"EMAIL_ADDRESS", ""}, {"EMAIL_PASSWORD", ""}, {"EMAIL_IMAP_HOST", ""},
      {"EMAIL_IMAP_PORT", ""}, {"EMAIL_SMTP_HOST", ""}, {"EMAIL_SMTP_PORT", ""}, {"OPENAI_API_KEY", ""},
      {"OLLAMA_API_KEY", ""}, {"AZURE_OPENAI_API_KEY", ""}, {"AZURE_OPENAI_API_VERSION", ""},
      {"AZURE_OPENAI_DEPLOYMENT", ""}, {"AZURE_OPENAI_ENDPOINT", ""}, {"GOOGLE_API_KEY", ""},
      {"OPENAI_BASE_URL", ""}, {"CUSTOM_BASE_URL", ""}};
  EXPECT_EQ(hermes.config_sets(), expected_sets);

  // The unit file gets 0644 and the CLI wrapper gets 0755 so that it can be run.
  EXPECT_EQ(file_mode(unit_path()), 0644u);
  EXPECT_EQ(file_mode(cli_wrapper_path()), 0755u);
  EXPECT_TRUE(systemctl.is_active(kGatewayUnit));
  EXPECT_TRUE(systemctl.is_enabled(kGatewayUnit));

  // Completion shows in two places: setup_complete in the device state, and a marker file under
  // the system root.
  EXPECT_EQ(Json::parse(read_file(server.state_path()))["setup_complete"], true);
  EXPECT_EQ(read_file(server.system_root() / "var/lib/tovi-hermes/bootstrap-complete"), "complete");
}

TEST_F(InstallRun, ARerunOfAnUnchangedDraftSkipsEveryStepAndRewritesNothing) {
  put_draft();
  ASSERT_EQ(state_and_step(run_to_end().back()), "completed phase-3-managed-gateway-active");
  // The roots cover the setup tree and the directories holding the wrapper and the unit, so any
  // write the rerun made to them would show up.
  const std::vector<fs::path> roots{server.service().setup_root(), cli_wrapper_path().parent_path(),
                                    unit_path().parent_path()};
  const auto before = files_below(roots, server.progress_path());
  const auto hermes_calls = hermes.calls().size();

  const auto records = run_to_end();
  EXPECT_EQ(steps_of(records), every_step_then("completed phase-3-managed-gateway-active"));
  // Same content and write time for every file means the rerun rewrote nothing. The installer was
  // still run only once over both runs, and the binary received no new calls.
  EXPECT_EQ(files_below(roots, server.progress_path()), before);
  EXPECT_EQ(installer.calls().size(), 1u);
  EXPECT_EQ(hermes.calls().size(), hermes_calls);
  EXPECT_TRUE(no_backups_left(engine()));
  EXPECT_TRUE(systemctl.is_active(kGatewayUnit));
}

TEST_F(InstallRun, ARerunActivatesAgainAGatewayThatStopped) {
  struct Case {
    const char* name;
    bool starts;
    std::string last;
  };
  // The second case leaves systemctl unable to start the unit.
  const Case cases[] = {
      {"the unit starts", true, "completed phase-3-managed-gateway-active"},
      {"the unit never becomes active", false, "failed phase-3-activating-managed-gateway-failed"},
  };
  put_draft();
  ASSERT_EQ(state_and_step(run_to_end().back()), "completed phase-3-managed-gateway-active");
  const std::string cleanup = "running " +
                              std::string(prov::progress_step_name(prov::ProvisionerStepId::ActivateManagedGateway)) +
                              "-cleanup";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a stopped unit. The case that blocks restart runs last, so the first
    // case is not affected by it.
    systemctl.set_active(kGatewayUnit, false);
    if (!c.starts) systemctl.on("restart", 0);
    // The count is taken before the run, so the check below counts only the restarts of this run.
    const auto restarts = systemctl.calls_with("restart").size();

    const auto records = run_to_end();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(state_and_step(records.back()), c.last);
    // Started once by the activation; the gateway was not running before it, so not by the restore.
    EXPECT_EQ(systemctl.calls_with("restart").size(), restarts + 1);
    EXPECT_EQ(systemctl.is_active(kGatewayUnit), c.starts);
    EXPECT_TRUE(no_backups_left(engine()));
    if (c.starts) {
      EXPECT_EQ(steps_of(records), every_step_then(c.last));
      continue;
    }
    EXPECT_TRUE(records.back()["detail"].get<std::string>().starts_with(
        "Managed Hermes gateway service 'tovi-hermes-gateway.service' did not report active after restart."))
        << records.back();
    // What the activation changed was put back, each action its own record.
    const auto steps = steps_of(records);
    ASSERT_GE(steps.size(), 14u);
    for (std::size_t i = 0; i < prov::kAllSteps.size(); ++i) EXPECT_EQ(steps[i], running(prov::kAllSteps[i]));
    // Index 11 is the first record after the step records: the cleanup note of the activation,
    // naming the restored runtime directory.
    EXPECT_EQ(steps[11], cleanup);
    EXPECT_EQ(records[11]["detail"],
              "Restored managed Hermes runtime directory '" + engine().paths.runtime_root_dir.string() + "'.");
  }
}

TEST_F(InstallRun, AnExceptionInsideTheRunEndsItAsFailed) {
  put_draft();
  ASSERT_EQ(state_and_step(run_to_end().back()), "completed phase-3-managed-gateway-active");
  // The rerun activates the stopped gateway again, it does not come up, and the wait between checks throws.
  systemctl.set_active(kGatewayUnit, false);
  systemctl.on("restart", 0);
  // The flag is set only after the first run has completed, so only the rerun's wait between
  // checks throws.
  pause_throws = true;

  const auto records = run_to_end();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(state_and_step(records.back()), "failed phase-3-activating-managed-gateway-failed");
  // The whole detail is the exception's message with the token replaced by the placeholder.
  EXPECT_EQ(records.back()["detail"], "pause failed near <redacted>");
  EXPECT_FALSE(server.service().work_active());
  // The activation's snapshot went with the exception: nothing would ever put it back.
  EXPECT_TRUE(no_backups_left(engine()));
  // With the throw removed and the unit active, a third run completes, so the failed run left
  // nothing that blocks the next one.
  pause_throws = false;
  systemctl.set_active(kGatewayUnit, true);
  EXPECT_EQ(state_and_step(run_to_end().back()), "completed phase-3-managed-gateway-active");
}

TEST_F(InstallRun, ARejectedBotTokenBlocksTheRunAtTheGatewayCheck) {
  // This 401 replaces the getChat reply that SetUp registered.
  telegram.on("/bot" + std::string(kBotToken) + "/getChat", reply(401, R"({"ok":false,"description":"Unauthorized"})"));
  put_draft();
  const auto records = run_to_end();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(state_and_step(records.back()), "blocked phase-3-validating-configured-gateways-blocked");

  const Json checkpoints = Json::parse(server.client().get(kCheckpointsPath).body);
  ASSERT_EQ(checkpoints.size(), 11u);
  // Only the first 8 checkpoints are complete. The unit is never written and setup stays
  // incomplete.
  for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(checkpoints[i]["completed"], i < 8) << i;
  EXPECT_FALSE(fs::exists(unit_path()));
  EXPECT_EQ(Json::parse(read_file(server.state_path()))["setup_complete"], false);
}

TEST_F(InstallRun, AProviderErrorFailsTheRunAfterItsCleanupNotes) {
  provider.on("/v1/models", reply(401, "denied"));
  put_draft();
  const auto records = run_to_end();
  const auto engine = this->engine();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(state_and_step(records.back()), "failed phase-3-validating-configured-provider-failed");

  // The steps before it, then its notes, each its own record, right before the failure.
  const auto steps = steps_of(records);
  // The seven steps before the provider check each report running.
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(steps[i], running(prov::kAllSteps[i]));
  // Walking back from the failure over the run of cleanup notes. For example, with 10 records and
  // notes at 7 and 8, the walk starts at 9, moves to 8 and then 7, and stops because record 6 is
  // not a note.
  std::size_t first_note = records.size() - 1;
  while (first_note > 0 && steps[first_note - 1] == "running phase-3-validating-configured-provider-cleanup") {
    --first_note;
  }
  // If there is no note, first_note stays at the failure record.
  ASSERT_LT(first_note, records.size() - 1) << "no cleanup note";
  EXPECT_EQ(records[first_note]["detail"],
            "Restored managed Hermes runtime directory '" + engine.paths.runtime_root_dir.string() + "'.");
  EXPECT_TRUE(no_backups_left(engine));
}

TEST_F(InstallRun, ASecretInAFailureNeverReachesARecordOrTheLog) {
  LogCapture logs;
  const std::string token(kBotToken);
  // The installer fails and prints the token on stderr, so the token can only reach a record or
  // the log through the failure handling.
  installer.exits_with(1, "", "installer saw " + token);
  put_draft();

  HttpClient stream = open_stream();
  ASSERT_EQ(start().status, 202);
  const auto records = follow_to_end(stream);
  wait_until_idle();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(state_and_step(records.back()), "failed phase-3-installing-hermes-core-failed");
  EXPECT_TRUE(records.back()["detail"].get<std::string>().contains("<redacted>")) << records.back();
  // No record, no progress file and no log line holds the token, while the last detail shows the
  // placeholder instead.
  for (const auto& r : records) EXPECT_FALSE(r.dump().contains(token)) << r;
  EXPECT_FALSE(read_file(server.progress_path()).contains(token));
  EXPECT_FALSE(logs.text().contains(token));
}

TEST_F(InstallRun, RequestsAreAnsweredWhileAStepRuns) {
  ScopedEnv held("TOVI_HERMES_INSTALL_COMMAND", held_install_command());
  put_draft();
  HttpClient stream = open_stream();
  ASSERT_EQ(start().status, 202);

  const auto give_up = std::chrono::steady_clock::now() + 30s;
  // Polls until the held install step is reported, giving up after 30 s.
  while (progress()["step"] != prov::progress_step_name(prov::ProvisionerStepId::InstallHermesCore) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(state_and_step(progress()), running(prov::ProvisionerStepId::InstallHermesCore));
  // Opening a second stream and reading the checkpoints both work while the step still blocks.
  HttpClient second_stream = open_stream();
  EXPECT_EQ(server.client().get(kCheckpointsPath).status, 200);

  // A saved draft sets the record to idle; the run still counts as active.
  put_draft();
  EXPECT_EQ(progress()["state"], "idle");
  // The saved draft reset the record, but the run is still active, so a new start is refused with
  // 409.
  auto refused = start();
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"setup orchestration is already running for the current draft"})");

  // Once released, the held command exits 1. The stream that was opened before the start then ends
  // with the install failure.
  release_install();
  const auto records = follow_to_end(stream);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(state_and_step(records.back()), "failed phase-3-installing-hermes-core-failed");
}

}  // namespace
