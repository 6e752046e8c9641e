#pragma once

// How a step's operation ends: completed (the step's checkpoint may then be
// recorded), blocked on something the user must change (the run stops without
// failing), or failed with a ProvisionerError.

#include <expected>
#include <string>

#include "provisioner/errors.hpp"

namespace tovi::provisioner {

struct OperationOutcome {
  enum class Kind { Completed, Blocked };

  Kind kind = Kind::Completed;
  // The sentence shown to the user when blocked.
  std::string message;

  static OperationOutcome completed() { return {}; }
  static OperationOutcome blocked(std::string message) { return {Kind::Blocked, std::move(message)}; }

  bool is_completed() const { return kind == Kind::Completed; }
  bool operator==(const OperationOutcome&) const = default;
};

using OperationResult = std::expected<OperationOutcome, ProvisionerError>;

}  // namespace tovi::provisioner
