// Starting a provisioning run over HTTP: the checks before a run is queued,
// the optional body, admission of one run at a time, and the checkpoint view.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "install_fixture.hpp"
#include "local_api/install/checkpoints_view.hpp"
#include "local_api/install/install_start.hpp"
#include "provisioner/checkpoints.hpp"
#include "provisioner/fingerprint.hpp"

namespace {

using namespace tovi::test;
using tovi::api::InstallProgress;
using tovi::api::InstallState;
namespace fs = std::filesystem;
namespace prov = tovi::provisioner;

// Detail of a queued full run, as opposed to a restart from a named step; every body case in
// BodiesThatAreNotARestartRequestMeanAFullRun must produce it.
constexpr std::string_view kFullRunDetail =
    "Queued staged configuration for Phase 3 provisioner planning and preflight validation.";
// The exact 409 body for every start refused because a run is recorded as busy or work is held;
// tests compare it byte for byte.
constexpr std::string_view kAlreadyRunning =
    R"({"error":"setup orchestration is already running for the current draft"})";

// Runs started here end at once: the phase-3 directory cannot be created, so
// the first step fails. The checks before the run are what these tests are about.
class InstallStart : public InstallRunTest {
 protected:
  // The base setup runs first so the server and its setup root exist before the file is written
  // there.
  void SetUp() override {
    InstallRunTest::SetUp();
    // A plain file at the phase3 path makes the directory impossible to create, so each accepted
    // run ends quickly at "failed phase-3-preparing-workspace-failed".
    write_file(server.service().setup_root() / "phase3", "in the way");
  }
};

// The expected 202 body for a queued record.
std::string accepted_body(const Json& progress, std::string_view message) {
  // Compared to the raw response as a dumped string, so keys and values must match what the server
  // sends for a queued record.
  Json body = Json::object();
  body["accepted"] = true;
  body["progress"] = progress;
  body["message"] = message;
  return body.dump();
}

TEST_F(InstallStart, WithoutDraftStartIsRefusedAndNoCheckpointsAreListed) {
  // Progress is captured first to prove the refused start leaves it unchanged.
  const std::string before = server.client().get("/api/v1/install/progress").body;
  auto r = start();
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"setup draft is required before installation can be requested"})");
  EXPECT_EQ(server.client().get("/api/v1/install/progress").body, before);

  auto checkpoints = server.client().get(kCheckpointsPath);
  EXPECT_EQ(checkpoints.status, 200);
  EXPECT_EQ(checkpoints.header("content-type"), "application/json");
  // With no draft the checkpoint list is an empty array with 200, unlike the 400 of a draft that
  // is not ready.
  EXPECT_EQ(checkpoints.body, "[]");
}

TEST_F(InstallStart, WriteGuardAnswersBeforeAnythingElse) {
  // The empty header list sends no write header, so the request is refused with 401 before the
  // missing draft is even looked at.
  auto r = server.client().send_json("POST", kStartPath, "{}", {});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"missing local setup write header"})");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
}

// The only gateway is disabled, so the draft is saved but fails readiness validation.
TEST_F(InstallStart, ADraftThatIsNotReadyIsAnsweredWithItsValidationError) {
  put_draft(R"({"gateways":[{"id":"tg","kind":"telegram","enabled":false}],
                "llm_provider":{"kind":"open-ai-compatible",
                                "settings":{"base_url":"http://127.0.0.1:9","model":"m"}}})");
  const std::string error = R"({"error":"enable at least one gateway before starting setup orchestration"})";
  auto r = start();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, error);
  auto checkpoints = server.client().get(kCheckpointsPath);
  // The checkpoint view runs the same validation and answers with the identical 400 body.
  EXPECT_EQ(checkpoints.status, 400);
  EXPECT_EQ(checkpoints.body, error);
  // Still "draft-saved": the refused start wrote no progress.
  EXPECT_EQ(progress()["step"], "draft-saved");
}

TEST_F(InstallStart, ARecordThatSaysQueuedOrRunningRefusesTheStart) {
  put_draft();
  // Queued and Running both count as busy, and the stored record must come back unchanged after
  // each refusal.
  for (const auto state : {InstallState::Queued, InstallState::Running}) {
    const InstallProgress busy{state, "phase-3-installing-hermes-core", "elsewhere", 7};
    server.service().set_install_progress(busy);
    auto r = start();
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, kAlreadyRunning);
    EXPECT_EQ(server.service().current_install_progress(), busy);
  }
  // A run cut short by a service restart still reads "running" and still counts.
  server.restart();
  // The reloaded record still says running although no work is held, so the refusal comes from the
  // record alone.
  EXPECT_EQ(server.service().current_install_progress().state, InstallState::Running);
  EXPECT_FALSE(server.service().work_active());
  EXPECT_EQ(start().status, 409);
}

TEST_F(InstallStart, ActiveWorkRefusesAStartEvenAfterADraftSaveSaysIdle) {
  put_draft();
  // begin_work takes the admission and returns an empty value while work is already held, so the
  // second call fails as long as the first handle lives.
  auto admission = server.service().admit();
  auto work = server.service().begin_work(admission);
  ASSERT_TRUE(work);
  EXPECT_FALSE(server.service().begin_work(admission));
  // The admission is unlocked before the HTTP calls below, leaving only the held work handle to
  // keep starts refused.
  admission.unlock();

  // Saving the draft again resets the record to idle, so the record by itself would admit a start.
  put_draft();
  EXPECT_EQ(progress()["state"], "idle");
  auto refused = start();
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, kAlreadyRunning);
  EXPECT_EQ(progress()["step"], "draft-saved");

  // Releasing the handle clears work_active, and the same draft is then accepted with 202.
  work->release();
  EXPECT_FALSE(server.service().work_active());
  EXPECT_EQ(start().status, 202);
}

// Every case, up to a body padded past 70000 bytes, must be read as a full run: 202,
// "preflight-queued" and the full-run detail.
TEST_F(InstallStart, BodiesThatAreNotARestartRequestMeanAFullRun) {
  put_draft();
  struct Case {
    std::string name;
    std::optional<std::string> content_type;
    std::string body;
  };
  // Where a body names a step it is "nope": read as a restart, it would be refused with 400.
  const std::vector<Case> cases{
      {"no body", std::nullopt, ""},
      {"empty JSON body", "application/json", ""},
      {"empty object", "application/json", "{}"},
      {"null step", "application/json", R"({"retry_from_step":null})"},
      {"blank step", "application/json", R"({"retry_from_step":"  \t "})"},
      {"text/plain", "text/plain", R"({"retry_from_step":"nope"})"},
      {"no content type", std::nullopt, R"({"retry_from_step":"nope"})"},
      {"malformed", "application/json", R"({"retry_from_step":"nope")"},
      {"step not a string", "application/json", R"({"retry_from_step":7})"},
      {"not an object", "application/json", R"(["nope"])"},
      {"over the body limit", "application/json",
       R"({"retry_from_step":"nope","pad":")" + std::string(70000, 'x') + R"("})"},
  };
  // Each case waits for its run to end before the next, since a queued or running record left
  // behind would turn the next start into a 409.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList headers = write_headers();
    // With no content type given the header is left out entirely rather than sent empty.
    if (c.content_type) headers.emplace_back("content-type", *c.content_type);
    auto r = server.client().request("POST", kStartPath, headers, c.body);
    // ASSERT ends the test here, since parsing progress from a non-202 body would be meaningless.
    ASSERT_EQ(r.status, 202) << r.body;
    const Json queued = Json::parse(r.body)["progress"];
    EXPECT_EQ(queued["state"], "queued");
    EXPECT_EQ(queued["step"], "preflight-queued");
    EXPECT_EQ(queued["detail"], kFullRunDetail);
    EXPECT_EQ(r.body, accepted_body(queued, "Phase 3 provisioning orchestration has started."));
    wait_until_idle();
    // The phase3 file from SetUp makes every run end at this failed step.
    EXPECT_EQ(state_and_step(progress()), "failed phase-3-preparing-workspace-failed");
  }
}

TEST_F(InstallStart, AnUnknownRestartStepIsRefusedWithoutTouchingTheProgress) {
  put_draft();
  const Json before = progress();
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"retry_from_step":"nope"})", R"({"error":"retry_from_step 'nope' is not a known checkpoint step"})"},
      {R"({"retry_from_step":" Verify-Hermes-Install "})",
       R"({"error":"retry_from_step 'Verify-Hermes-Install' is not a known checkpoint step"})"},
  };
  // The error quotes the trimmed step: " Verify-Hermes-Install " becomes 'Verify-Hermes-Install',
  // so spaces are trimmed but case is not folded.
  for (const auto& [body, error] : cases) {
    auto r = start(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, error);
  }
  // Nothing recorded yet: a later step cannot run.
  auto r = start(R"({"retry_from_step":"verify-hermes-install"})");
  // A known step is a 409 rather than a 400, naming prepare-workspace as the prior step with no
  // completion recorded.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body,
            R"({"error":"retry_from_step 'verify-hermes-install' cannot run yet because prior step )"
            R"('prepare-workspace' has not completed"})");
  // Neither the 400s nor the 409 changed the stored progress.
  EXPECT_EQ(progress(), before);
}

// Steps 0 to 5 recorded for the stored draft, as a run would have left them.
void record_first_steps(const tovi::api::LocalApiService& service, const prov::Provisioner& engine) {
  auto bundle = service.draft_store().load_bundle();
  // Both levels of the loaded value must be true before it is dereferenced twice below.
  ASSERT_TRUE(bundle && *bundle);
  // The fingerprint is taken from the same provisioning input the service builds, so these
  // checkpoints belong to the stored draft only.
  auto fingerprint = prov::input_fingerprint(tovi::api::build_provisioning_input(**bundle));
  ASSERT_TRUE(fingerprint);
  auto checkpoints = prov::CheckpointFile::fresh(*fingerprint);
  // Marks kAllSteps[0] to kAllSteps[5] complete at 1000 plus the index, so step 3 gets 1003.
  for (std::size_t i = 0; i < 6; ++i) checkpoints.mark_complete(prov::kAllSteps[i], 1000 + i);
  // Saved to the engine's checkpoint path, which the service reads for the checkpoint view and for
  // restarts.
  ASSERT_TRUE(prov::save_checkpoints(engine.paths.checkpoint_path, checkpoints));
}

using InstallRestart = InstallRunTest;
using InstallCheckpoints = InstallRunTest;
using InstallAdmission = InstallRunTest;

TEST_F(InstallAdmission, OfSimultaneousStartsExactlyOneIsAccepted) {
  // The accepted run holds its install step until every request is answered.
  ScopedEnv held("TOVI_HERMES_INSTALL_COMMAND", held_install_command());
  put_draft();
  constexpr int kClients = 4;
  // The barrier lets all four threads go at once, so their POSTs overlap as closely as possible.
  std::barrier ready(kClients);
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      // Each thread builds its client before the barrier, keeping connection setup out of the
      // race.
      HttpClient client = server.client();
      ready.arrive_and_wait();
      auto r = client.send_json("POST", kStartPath, "{}");
      // A 409 is counted only with the exact busy body, so any other answer counts as neither and
      // the sums below fail.
      if (r.status == 202) ++accepted;
      if (r.status == 409 && r.body == kAlreadyRunning) ++refused;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(refused.load(), kClients - 1);
  // Lets the held install step finish so the accepted run can end.
  release_install();
}


TEST_F(InstallRestart, ARestartStepResumesTheRunFromThatCheckpoint) {
  put_draft();
  record_first_steps(server.service(), engine());
  // Long enough for the stream to show the step before it fails.
  ScopedEnv failing_check("TOVI_HERMES_INSTALL_HEALTHCHECK_COMMAND", "sleep 0.3; exit 3");

  // install-hermes-core is among the six recorded steps, so a restart from it is refused as
  // already complete.
  auto done = start(R"({"retry_from_step":"install-hermes-core"})");
  EXPECT_EQ(done.status, 409);
  EXPECT_EQ(done.body,
            R"({"error":"retry_from_step 'install-hermes-core' is already marked complete for the current draft"})");

  // The stream is opened before the accepted start, so its records include the queued one.
  HttpClient stream = open_stream();
  // Surrounding spaces are trimmed, and the step is accepted because the steps before it are
  // recorded complete.
  auto r = start(R"({"retry_from_step":" verify-hermes-install "})");
  ASSERT_EQ(r.status, 202) << r.body;
  const Json queued = Json::parse(r.body)["progress"];
  EXPECT_EQ(queued["detail"], "Queued staged configuration to resume Phase 3 provisioner execution from "
                              "'verify-hermes-install'.");
  EXPECT_EQ(r.body,
            accepted_body(queued,
                          "Phase 3 provisioning orchestration has started from checkpoint 'verify-hermes-install'."));

  const auto records = follow_to_end(stream);
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0], queued);
  // The second record is already running the verification step, so the run skipped the recorded
  // steps; the healthcheck exits 3 and fails it.
  EXPECT_EQ(state_and_step(records[1]), running(prov::ProvisionerStepId::VerifyHermesInstall));
  EXPECT_EQ(state_and_step(records.back()), "failed phase-3-verifying-hermes-install-failed");
}

TEST_F(InstallCheckpoints, ListEveryStepForTheCurrentDraft) {
  put_draft();
  auto r = server.client().get(kCheckpointsPath);
  ASSERT_EQ(r.status, 200) << r.body;
  Json list = Json::parse(r.body);
  // One entry per step in kAllSteps order; an unfinished step has completed false and a null
  // timestamp.
  ASSERT_EQ(list.size(), 11u);
  EXPECT_EQ(list[0].dump(), R"({"name":"prepare-workspace","label":"Prepare workspace","completed":false,)"
                            R"("completed_at_unix":null})");

  record_first_steps(server.service(), engine());
  list = Json::parse(server.client().get(kCheckpointsPath).body);
  ASSERT_EQ(list.size(), 11u);
  for (std::size_t i = 0; i < 11; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i]["name"], prov::checkpoint_key(prov::kAllSteps[i]));
    EXPECT_EQ(list[i]["label"], prov::step_label(prov::kAllSteps[i]));
    // Entries 0 to 5 carry the times written by record_first_steps, so index 4 shows 1004; the
    // rest show null.
    EXPECT_EQ(list[i]["completed"], i < 6);
    EXPECT_EQ(list[i]["completed_at_unix"], i < 6 ? Json(1000 + i) : Json(nullptr));
  }

  // Another draft has no checkpoints yet.
  std::string other = draft_json();
  // The first "pi" (four characters with its quotes) becomes "other", so the draft and its
  // fingerprint differ.
  other.replace(other.find(R"("pi")"), 4, R"("other")");
  put_draft(other);
  list = Json::parse(server.client().get(kCheckpointsPath).body);
  // Checkpoints saved under the old draft's fingerprint do not count for this one.
  EXPECT_EQ(list[0]["completed"], false);
}

TEST_F(InstallCheckpoints, CollectedForTroubleshootingWithANoteWhenEmpty) {
  // Called afresh for each check so it reads the files as they are at that moment; it returns
  // checkpoints and an optional note instead of an HTTP status.
  const auto collected = [&] { return tovi::api::collect_install_checkpoints(server.service()); };
  const auto note_of = [&] { return collected().note.value_or("<none>"); };

  EXPECT_EQ(note_of(), "No staged setup draft is present, so Phase 3 checkpoint status is unavailable.");

  write_file(server.draft_path(), "{broken");
  EXPECT_TRUE(note_of().starts_with("Unable to parse the staged setup draft for Phase 3 checkpoints: ")) << note_of();

  fs::remove(server.draft_path());
  // A directory at the draft path makes reading fail, as opposed to parsing.
  fs::create_directories(server.draft_path());
  EXPECT_EQ(note_of(), "Unable to read the staged setup draft for Phase 3 checkpoints: Is a directory (os error 21)");
  // Removed so put_draft below can write the file again.
  fs::remove(server.draft_path());

  // The draft lacks an llm_provider, so the note carries the readiness error.
  put_draft(R"({"gateways":[{"id":"tg","kind":"telegram","enabled":true}]})");
  EXPECT_EQ(note_of(), "The staged setup draft is not yet ready for Phase 3 checkpoints: an LLM provider must be "
                       "configured before starting setup orchestration");

  put_draft();
  const auto ok = collected();
  EXPECT_FALSE(ok.note);
  ASSERT_EQ(ok.checkpoints.size(), 11u);
  EXPECT_EQ(ok.checkpoints[10], (tovi::api::InstallCheckpointView{"activate-managed-gateway",
                                                                  "Activate managed gateway", false, std::nullopt}));

  // A broken checkpoint file gives an empty list with a note here, while the HTTP endpoint answers
  // 500.
  write_file(engine().paths.checkpoint_path, "{broken");
  const auto broken = collected();
  EXPECT_TRUE(broken.checkpoints.empty());
  EXPECT_TRUE(broken.note.value_or("").starts_with("Unable to read Phase 3 checkpoints: JSON error: ")) << note_of();
  auto r = server.client().get(kCheckpointsPath);
  EXPECT_EQ(r.status, 500);
  const std::string error = Json::parse(r.body)["error"];
  EXPECT_TRUE(error.starts_with("failed to read Phase 3 checkpoints: JSON error: ")) << r.body;
}

}  // namespace
