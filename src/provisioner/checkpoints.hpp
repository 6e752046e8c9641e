#pragma once

// Completed steps, recorded per input fingerprint in checkpoints.json. A file
// made for another input counts as empty; planning a restart reads it but
// never writes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "provisioner/errors.hpp"
#include "provisioner/inputs.hpp"
#include "provisioner/steps.hpp"

namespace tovi::provisioner {

inline constexpr std::uint16_t kCheckpointFileVersion = 1;

struct CheckpointFile {
  std::uint16_t version = kCheckpointFileVersion;
  // May exceed 2^53; kept exact.
  std::uint64_t draft_fingerprint = 0;
  std::uint64_t generated_at_unix = 0;
  // Checkpoint key -> completion time.
  std::map<std::string, std::uint64_t> completed_steps;

  // Version 1, no completed steps, started now.
  static CheckpointFile fresh(std::uint64_t fingerprint);

  bool is_complete(ProvisionerStepId step) const;
  void mark_complete(ProvisionerStepId step, std::uint64_t at_unix);

  bool operator==(const CheckpointFile&) const = default;
};

// The set that belongs to `fingerprint`: the file's own when it matches, a
// fresh one when the file is missing or made for another input. Io or Json
// when the file cannot be read or parsed. Never writes.
std::expected<CheckpointFile, ProvisionerError> load_or_reset_checkpoints(
    const std::filesystem::path& checkpoint_path, std::uint64_t fingerprint);

std::expected<void, ProvisionerError> save_checkpoints(const std::filesystem::path& checkpoint_path,
                                                       const CheckpointFile& checkpoints);

struct ProvisionerCheckpointStatus {
  std::string name;
  std::string label;
  bool completed = false;
  // Present exactly when completed.
  std::optional<std::uint64_t> completed_at_unix;

  bool operator==(const ProvisionerCheckpointStatus&) const = default;
};

// All eleven steps in run order.
std::vector<ProvisionerCheckpointStatus> checkpoint_statuses_of(const CheckpointFile& checkpoints);

std::expected<std::vector<ProvisionerCheckpointStatus>, ProvisionerError>
checkpoint_statuses_for_draft_fingerprint(const std::filesystem::path& checkpoint_path,
                                          std::uint64_t fingerprint);

// Why a requested restart step cannot be planned.
struct RetryPlanError {
  enum class Kind { UnrecognizedStep, AlreadyComplete, PriorStepIncomplete };

  Kind kind = Kind::UnrecognizedStep;
  // The requested text (trimmed), or its checkpoint key.
  std::string step;
  // PriorStepIncomplete: the first earlier step that is not complete.
  std::string prior_step;

  std::string display() const;

  bool operator==(const RetryPlanError&) const = default;
};

// All eleven steps when no restart step is asked for (steps already done are
// skipped when they run); otherwise the requested step and every later one,
// once every earlier step is complete for this input and the requested one is not.
std::expected<std::vector<ProvisionerStepId>, RetryPlanError> execution_plan(
    const std::filesystem::path& checkpoint_path, const ProvisioningInput& input,
    const std::optional<std::string>& retry_from_step);

}  // namespace tovi::provisioner
