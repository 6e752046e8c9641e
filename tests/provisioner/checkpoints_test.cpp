/*
 * These tests cover the provisioner's checkpoint file, which records completed steps with
 * timestamps for one draft fingerprint. Loading a missing file, or a file for another fingerprint,
 * gives a fresh set in memory and writes nothing. A file that does not parse, or that lacks a
 * field, is a JSON error instead. Statuses and execution_plan both read through that load.
 * execution_plan returns kAllSteps from a first step to the end, and refuses a restart step that
 * is unknown, that has an incomplete earlier step, or that is already complete.
 */
#include "provisioner/checkpoints.hpp"

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "provisioner/fingerprint.hpp"
#include "sample_input.hpp"
#include "support/temp_dir.hpp"

namespace tovi::provisioner {
namespace {

namespace fs = std::filesystem;

// There are 11 steps, and each one's index is its position in kAllSteps. Keys round-trip and
// surrounding whitespace is trimmed. Letter case and hyphens must match exactly, and an empty key
// is unknown.
TEST(Steps, CheckpointKeysRoundTripTrimmedAndCaseSensitive) {
  ASSERT_EQ(kAllSteps.size(), 11u);
  for (std::size_t i = 0; i < kAllSteps.size(); ++i) {
    EXPECT_EQ(step_index(kAllSteps[i]), i);
    EXPECT_EQ(from_checkpoint_key(checkpoint_key(kAllSteps[i])), kAllSteps[i]);
  }
  EXPECT_EQ(from_checkpoint_key("\t verify-hermes-install \n"), ProvisionerStepId::VerifyHermesInstall);
  EXPECT_EQ(from_checkpoint_key("Verify-Hermes-Install"), std::nullopt);
  EXPECT_EQ(from_checkpoint_key("verify hermes install"), std::nullopt);
  EXPECT_EQ(from_checkpoint_key(""), std::nullopt);
  EXPECT_EQ(progress_step_name(ProvisionerStepId::MaterializeManagedRuntimeConfig),
            "phase-3-materializing-managed-runtime-config");
}

class CheckpointFileTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // The phase3 directory does not exist at the start, so the tests can show that loading does not
  // create it while saving does.
  fs::path path = dir / "phase3" / "checkpoints.json";
};

// A fresh set has version 1 and the requested fingerprint, with generated_at_unix taken no earlier
// than the call.
TEST_F(CheckpointFileTest, MissingFileGivesFreshSetAndWritesNothing) {
  const auto before = common::now_unix_seconds();
  auto loaded = load_or_reset_checkpoints(path, 99);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->version, 1);
  EXPECT_EQ(loaded->draft_fingerprint, 99u);
  EXPECT_GE(loaded->generated_at_unix, before);
  EXPECT_TRUE(loaded->completed_steps.empty());
  EXPECT_FALSE(fs::exists(dir / "phase3"));
}

// The value is above 2^53, where a double can no longer hold every integer, yet it is written and
// read back exactly. The file is indented by two spaces with no trailing newline.
// prepare-workspace is listed first although it was marked second, so completed steps are not kept
// in insertion order.
TEST_F(CheckpointFileTest, FingerprintsAbove2To53StayExact) {
  const std::uint64_t big = 18446744073709551557ULL;  // 2^64 - 59
  CheckpointFile file{.version = 1, .draft_fingerprint = big, .generated_at_unix = 5, .completed_steps = {}};
  file.mark_complete(ProvisionerStepId::WriteInstallPlan, 7);
  file.mark_complete(ProvisionerStepId::PrepareWorkspace, 6);
  ASSERT_TRUE(save_checkpoints(path, file).has_value());
  EXPECT_EQ(test::read_file(path),
            "{\n"
            "  \"version\": 1,\n"
            "  \"draft_fingerprint\": 18446744073709551557,\n"
            "  \"generated_at_unix\": 5,\n"
            "  \"completed_steps\": {\n"
            "    \"prepare-workspace\": 6,\n"
            "    \"write-install-plan\": 7\n"
            "  }\n"
            "}");
  EXPECT_EQ(load_or_reset_checkpoints(path, big), file);
}

// A matching file comes back as stored, with version 3 and not reset to 1. The fingerprint is
// 2^53+1, and 2^53 differs from it by only one, a difference a double would lose, so the
// comparison must be exact. The stale file stays on disk byte for byte.
TEST_F(CheckpointFileTest, MatchingFileIsReturnedAsStoredAndStaleOneIsLeftOnDisk) {
  test::write_file(path, R"({"version":3,"draft_fingerprint":9007199254740993,"generated_at_unix":11,
                           "completed_steps":{"prepare-workspace":12}})");
  const std::string stored = test::read_file(path);
  const CheckpointFile expected{.version = 3,
                                .draft_fingerprint = 9007199254740993ULL,
                                .generated_at_unix = 11,
                                .completed_steps = {{"prepare-workspace", 12}}};
  EXPECT_EQ(load_or_reset_checkpoints(path, 9007199254740993ULL), expected);

  // One above: another draft.
  auto other = load_or_reset_checkpoints(path, 9007199254740992ULL);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->version, 1);
  EXPECT_EQ(other->draft_fingerprint, 9007199254740992ULL);
  EXPECT_TRUE(other->completed_steps.empty());
  EXPECT_EQ(test::read_file(path), stored);
}

// The inputs are empty text, a lone brace, a file missing completed_steps, and a negative
// fingerprint. Each is an error rather than a reset, unlike a file for another draft.
TEST_F(CheckpointFileTest, BrokenFilesAreJsonErrors) {
  for (const std::string text :
       {"", "{", R"({"version":1,"draft_fingerprint":1,"generated_at_unix":1})",
        R"({"version":1,"draft_fingerprint":-1,"generated_at_unix":1,"completed_steps":{}})"}) {
    SCOPED_TRACE(text);
    test::write_file(path, text);
    auto loaded = load_or_reset_checkpoints(path, 1);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, ProvisionerError::Kind::Json);
    EXPECT_TRUE(loaded.error().display().starts_with("JSON error: "));
  }
  test::write_file(path, R"({"version":1,"draft_fingerprint":1,"generated_at_unix":1})");
  // The error text names the missing field.
  EXPECT_NE(load_or_reset_checkpoints(path, 1).error().text.find("completed_steps"), std::string::npos);
}

// Statuses always list all 11 steps in order with their labels. Under fingerprint 6 the saved set
// belongs to another draft, so every step reads incomplete.
TEST_F(CheckpointFileTest, StatusesFollowTheSetForThisDraft) {
  CheckpointFile file = CheckpointFile::fresh(5);
  file.mark_complete(ProvisionerStepId::WriteSecretBundle, 77);
  ASSERT_TRUE(save_checkpoints(path, file).has_value());

  auto current = checkpoint_statuses_for_draft_fingerprint(path, 5);
  ASSERT_TRUE(current.has_value());
  ASSERT_EQ(current->size(), 11u);
  EXPECT_EQ((*current)[2], (ProvisionerCheckpointStatus{.name = "write-secret-bundle",
                                                        .label = "Write secret bundle",
                                                        .completed = true,
                                                        .completed_at_unix = 77}));
  EXPECT_EQ((*current)[10], (ProvisionerCheckpointStatus{.name = "activate-managed-gateway",
                                                         .label = "Activate managed gateway",
                                                         .completed = false,
                                                         .completed_at_unix = std::nullopt}));

  auto other = checkpoint_statuses_for_draft_fingerprint(path, 6);
  ASSERT_TRUE(other.has_value());
  for (const auto& status : *other) {
    EXPECT_FALSE(status.completed) << status.name;
    EXPECT_EQ(status.completed_at_unix, std::nullopt);
  }
}

// The restart rules, one case per row.
TEST(ExecutionPlan, RestartRules) {
  // Current is saved under the input's own fingerprint, OtherDraft under that fingerprint plus
  // one, and Corrupt holds text that does not parse.
  enum class File { None, Current, OtherDraft, Corrupt };
  struct Case {
    std::string name;
    File file;
    std::vector<std::size_t> completed;
    std::optional<std::string> retry;
    std::size_t first_step;  // when planned
    std::string error;       // when refused
  };
  // Without a restart step, or with a blank one, the plan is every step, whatever is complete and
  // even when the file does not parse. A named step must be known exactly after trimming. Every
  // earlier step must be complete for this draft, and the step itself must not be. The error
  // message quotes the trimmed text. A set belonging to another draft counts as empty, and an
  // unreadable file reports any named step as unknown.
  const std::vector<Case> cases{
      {"no file, no restart step", File::None, {}, std::nullopt, 0, ""},
      {"blank restart step", File::Current, {0, 1}, "  \t", 0, ""},
      {"trimmed restart step", File::Current, {0, 1, 2, 3, 4, 5}, " verify-hermes-install ", 6, ""},
      {"last step", File::Current, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "activate-managed-gateway", 10, ""},
      {"capital letters", File::Current, {0, 1, 2, 3, 4, 5}, "Verify-Hermes-Install", 0,
       "retry_from_step 'Verify-Hermes-Install' is not a known checkpoint step"},
      {"unknown text is trimmed in the message", File::None, {}, " nope ", 0,
       "retry_from_step 'nope' is not a known checkpoint step"},
      {"no file", File::None, {}, "install-hermes-core", 0,
       "retry_from_step 'install-hermes-core' cannot run yet because prior step 'prepare-workspace' has "
       "not completed"},
      {"gap before the step", File::Current, {0, 1, 3}, "install-hermes-core", 0,
       "retry_from_step 'install-hermes-core' cannot run yet because prior step 'write-secret-bundle' "
       "has not completed"},
      {"already complete", File::Current, {0}, "prepare-workspace", 0,
       "retry_from_step 'prepare-workspace' is already marked complete for the current draft"},
      {"checkpoints of another draft count as empty", File::OtherDraft, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       "activate-managed-gateway", 0,
       "retry_from_step 'activate-managed-gateway' cannot run yet because prior step "
       "'prepare-workspace' has not completed"},
      {"unreadable checkpoints", File::Corrupt, {}, "write-install-plan", 0,
       "retry_from_step 'write-install-plan' is not a known checkpoint step"},
      {"unreadable checkpoints without restart step", File::Corrupt, {}, std::nullopt, 0, ""},
  };
  const ProvisioningInput input = testing::telegram_input();
  const std::uint64_t fingerprint = *input_fingerprint(input);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path path = dir / "checkpoints.json";
    if (c.file == File::Corrupt) test::write_file(path, "{not json");
    if (c.file == File::Current || c.file == File::OtherDraft) {
      CheckpointFile file = CheckpointFile::fresh(c.file == File::Current ? fingerprint : fingerprint + 1);
      // Step i is marked complete at 100+i.
      for (auto i : c.completed) file.mark_complete(kAllSteps[i], 100 + i);
      ASSERT_TRUE(save_checkpoints(path, file).has_value());
    }
    // The file text is captured before planning, and the check after it shows that execution_plan
    // never writes, even when it resets or refuses.
    const std::string before = fs::exists(path) ? test::read_file(path) : "";

    auto plan = execution_plan(path, input, c.retry);
    if (c.error.empty()) {
      ASSERT_TRUE(plan.has_value()) << plan.error().display();
      // The plan is the tail of kAllSteps. For example, first_step 6 gives steps 6 through 10.
      EXPECT_EQ(*plan, std::vector<ProvisionerStepId>(kAllSteps.begin() + static_cast<long>(c.first_step),
                                                      kAllSteps.end()));
    } else {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().display(), c.error);
    }
    EXPECT_EQ(fs::exists(path) ? test::read_file(path) : "", before);
  }
}

// With no file, the first incomplete earlier step is step 0, and the structured error carries the
// step name and that prior step separately.
TEST(ExecutionPlan, ErrorsCarryTheirParts) {
  test::TempDir dir;
  auto plan = execution_plan(dir / "checkpoints.json", ProvisioningInput{}, "verify-hermes-install");
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(), (RetryPlanError{.kind = RetryPlanError::Kind::PriorStepIncomplete,
                                          .step = "verify-hermes-install",
                                          .prior_step = "prepare-workspace"}));
}

}  // namespace
}  // namespace tovi::provisioner
