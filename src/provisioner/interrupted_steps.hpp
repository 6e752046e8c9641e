#pragma once

// A step cut off by a kill or a power cut leaves its recovery snapshot in
// phase3/recovery-backups: a full copy of the runtime (its .env with plaintext
// tokens included) and a runtime the step may have half changed. At start-up
// the snapshot is put back the way a failed step's is, and then removed.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "provisioner/pause.hpp"
#include "provisioner/steps.hpp"

namespace tovi::provisioner {

struct Provisioner;

struct InterruptedStepRecovery {
  // Checkpoint key of the step whose snapshot was found, when one was.
  std::optional<ProvisionerStepId> step;
  // What the restore did, as for a failed step ("Restored managed Hermes runtime directory '...'." ...).
  std::vector<std::string> notes;
  // Set when restoring failed; the copy and its metadata are kept. The text says what failed.
  std::optional<std::string> failure;
  // Where the kept copy is, when restoring failed.
  std::optional<std::filesystem::path> kept_backup;
};

// Puts back what a step cut off by a kill or power loss left behind: every complete snapshot not
// already marked as a failed restore is restored exactly as after a failed step, then its copy
// and metadata are removed; incomplete copies (no metadata) are removed. Never throws.
InterruptedStepRecovery recover_interrupted_steps(const Provisioner& provisioner, const Pause& pause);

}  // namespace tovi::provisioner
