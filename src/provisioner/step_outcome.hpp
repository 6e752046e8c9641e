#pragma once

// How a provisioning step ends: completed (its checkpoint is set), blocked on
// something the user must change (the run stops without failing), or failed
// with a ProvisionerError.

#include <expected>
#include <string>

#include "provisioner/errors.hpp"

namespace tovi::provisioner {

struct StepOutcome {
  enum class Kind { Completed, Blocked };

  Kind kind = Kind::Completed;
  // The sentence shown to the user when blocked.
  std::string message;

  static StepOutcome completed() { return {}; }
  static StepOutcome blocked(std::string message) { return {Kind::Blocked, std::move(message)}; }

  bool is_completed() const { return kind == Kind::Completed; }
  bool operator==(const StepOutcome&) const = default;
};

using StepResult = std::expected<StepOutcome, ProvisionerError>;

}  // namespace tovi::provisioner
