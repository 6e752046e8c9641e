/*
 * Keeps the record of completed provisioning steps for one input fingerprint.
 * load_or_reset_checkpoints reads checkpoints.json and drops it when its fingerprint differs.
 * mark_complete and save_checkpoints record progress. checkpoint_statuses_of turns the record into
 * one status per step of kAllSteps, in that order. execution_plan chooses the steps to run,
 * optionally restarting from a named step. Completion is keyed by checkpoint_key text, so a key
 * that checkpoint_key no longer produces stays in the file but is never reported.
 */
#include "provisioner/checkpoints.hpp"

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/json_files.hpp"
#include "common/utf8.hpp"
#include "provisioner/file_writers.hpp"
#include "provisioner/fingerprint.hpp"

namespace tovi::json {
// Reads the four fields by name through required. The version is read here but not compared with
// kCheckpointFileVersion.
template <>
struct Decoder<tovi::provisioner::CheckpointFile> {
  static tovi::provisioner::CheckpointFile decode(const Node& n) {
    const auto o = n.object();
    return tovi::provisioner::CheckpointFile{
        .version = o.required<std::uint16_t>("version"),
        .draft_fingerprint = o.required<std::uint64_t>("draft_fingerprint"),
        .generated_at_unix = o.required<std::uint64_t>("generated_at_unix"),
        .completed_steps = o.required<std::map<std::string, std::uint64_t>>("completed_steps"),
    };
  }
};
}  // namespace tovi::json

namespace tovi::provisioner {

namespace fs = std::filesystem;
using json::Json;

CheckpointFile CheckpointFile::fresh(std::uint64_t fingerprint) {
  return CheckpointFile{.version = kCheckpointFileVersion,
                        .draft_fingerprint = fingerprint,
                        .generated_at_unix = common::now_unix_seconds(),
                        .completed_steps = {}};
}

// Looks up by the step's checkpoint_key text, the same key mark_complete writes and the statuses
// report.
bool CheckpointFile::is_complete(ProvisionerStepId step) const {
  return completed_steps.contains(std::string(checkpoint_key(step)));
}

// insert_or_assign overwrites: marking a step twice keeps the later time, not the first.
void CheckpointFile::mark_complete(ProvisionerStepId step, std::uint64_t at_unix) {
  completed_steps.insert_or_assign(std::string(checkpoint_key(step)), at_unix);
}

std::expected<CheckpointFile, ProvisionerError> load_or_reset_checkpoints(const fs::path& checkpoint_path,
                                                                          std::uint64_t fingerprint) {
  auto loaded = common::load_json<CheckpointFile>(checkpoint_path);
  // The outer result fails on read or parse errors. The inner value is empty when there is no
  // file, and then a fresh set is returned.
  if (!loaded) return std::unexpected(ProvisionerError::from_storage(loaded.error()));
  // Example: a file made for fingerprint 42, loaded for fingerprint 43, gives a fresh set, so no
  // step done for the old input counts.
  if (*loaded && (*loaded)->draft_fingerprint == fingerprint) return std::move(**loaded);
  return CheckpointFile::fresh(fingerprint);
}

std::expected<void, ProvisionerError> save_checkpoints(const fs::path& checkpoint_path,
                                                       const CheckpointFile& checkpoints) {
  // Writes the same four names the decoder requires, so a saved file loads back equal.
  Json j = Json::object();
  j["version"] = checkpoints.version;
  j["draft_fingerprint"] = checkpoints.draft_fingerprint;
  j["generated_at_unix"] = checkpoints.generated_at_unix;
  j["completed_steps"] = checkpoints.completed_steps;
  return save_json(checkpoint_path, j);
}

std::vector<ProvisionerCheckpointStatus> checkpoint_statuses_of(const CheckpointFile& checkpoints) {
  std::vector<ProvisionerCheckpointStatus> out;
  out.reserve(kAllSteps.size());
  for (const auto step : kAllSteps) {
    ProvisionerCheckpointStatus status{.name = std::string(checkpoint_key(step)),
                                       .label = std::string(step_label(step)),
                                       .completed = false,
                                       .completed_at_unix = std::nullopt};
    // A step absent from the map stays incomplete with no time. A present one takes its completion
    // time from the file.
    if (auto it = checkpoints.completed_steps.find(status.name); it != checkpoints.completed_steps.end()) {
      status.completed = true;
      status.completed_at_unix = it->second;
    }
    out.push_back(std::move(status));
  }
  return out;
}

std::expected<std::vector<ProvisionerCheckpointStatus>, ProvisionerError>
checkpoint_statuses_for_draft_fingerprint(const fs::path& checkpoint_path, std::uint64_t fingerprint) {
  // A storage error passes through unchanged. A file for another fingerprint reports every step
  // incomplete.
  auto checkpoints = load_or_reset_checkpoints(checkpoint_path, fingerprint);
  if (!checkpoints) return std::unexpected(std::move(checkpoints.error()));
  return checkpoint_statuses_of(*checkpoints);
}

std::string RetryPlanError::display() const {
  switch (kind) {
    case Kind::UnrecognizedStep:
      return fmt::format("retry_from_step '{}' is not a known checkpoint step", step);
    case Kind::AlreadyComplete:
      return fmt::format("retry_from_step '{}' is already marked complete for the current draft", step);
    // Falls out of the switch to the message that also names prior_step.
    case Kind::PriorStepIncomplete:
      break;
  }
  return fmt::format("retry_from_step '{}' cannot run yet because prior step '{}' has not completed",
                     step, prior_step);
}

std::expected<std::vector<ProvisionerStepId>, RetryPlanError> execution_plan(
    const fs::path& checkpoint_path, const ProvisioningInput& input,
    const std::optional<std::string>& retry_from_step) {
  // Trimmed first, so a request of only spaces counts as none and runs all steps.
  const std::string requested = retry_from_step ? std::string(common::trim(*retry_from_step)) : "";
  if (requested.empty()) return std::vector<ProvisionerStepId>(kAllSteps.begin(), kAllSteps.end());

  const auto unrecognized = [&] {
    return std::unexpected(RetryPlanError{RetryPlanError::Kind::UnrecognizedStep, requested, {}});
  };
  // An unknown key, a fingerprint that cannot be computed and an unreadable checkpoint file all
  // report UnrecognizedStep with the trimmed request text.
  const auto step = from_checkpoint_key(requested);
  if (!step) return unrecognized();
  const auto fingerprint = input_fingerprint(input);
  if (!fingerprint) return unrecognized();
  const auto checkpoints = load_or_reset_checkpoints(checkpoint_path, *fingerprint);
  if (!checkpoints) return unrecognized();

  // From here on, errors carry the canonical key rather than the text as requested.
  const std::string key(checkpoint_key(*step));
  // Checked before the earlier steps, so a completed step reports AlreadyComplete even while an
  // earlier one is incomplete.
  if (checkpoints->is_complete(*step)) {
    return std::unexpected(RetryPlanError{RetryPlanError::Kind::AlreadyComplete, key, {}});
  }
  // Example: a request for the step at index 3 needs indexes 0, 1 and 2 complete. If index 1 is
  // the first that is not, it is named as prior_step.
  for (std::size_t i = 0; i < step_index(*step); ++i) {
    if (!checkpoints->is_complete(kAllSteps[i])) {
      return std::unexpected(RetryPlanError{RetryPlanError::Kind::PriorStepIncomplete, key,
                                            std::string(checkpoint_key(kAllSteps[i]))});
    }
  }
  // The plan is the tail of kAllSteps from the requested step's index, in run order.
  return std::vector<ProvisionerStepId>(kAllSteps.begin() + static_cast<std::ptrdiff_t>(step_index(*step)),
                                        kAllSteps.end());
}

}  // namespace tovi::provisioner
