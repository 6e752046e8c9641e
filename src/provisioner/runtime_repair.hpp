#pragma once

// Older installs left the runtime tree without the CLI access rule. The first
// step run on such a device applies the rule once (while a gateway may be
// running in the tree) and records that in runtime-repair-state.json, so it
// never runs again for this phase-3 directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "provisioner/errors.hpp"
#include "provisioner/pause.hpp"
#include "provisioner/paths.hpp"

namespace tovi::provisioner {

inline constexpr std::uint16_t kRuntimeRepairStateVersion = 1;

struct RuntimeRepairState {
  // 0 counts as not repaired.
  std::uint16_t version = kRuntimeRepairStateVersion;
  std::uint64_t repaired_at_unix = 0;

  bool operator==(const RuntimeRepairState&) const = default;
};

// Nothing when the file is missing; Io or Json when it cannot be read or parsed
// (both keys are required).
std::expected<std::optional<RuntimeRepairState>, ProvisionerError> load_runtime_repair_state(
    const std::filesystem::path& path);

std::expected<void, ProvisionerError> save_runtime_repair_state(const std::filesystem::path& path,
                                                                const RuntimeRepairState& state);

// Applies the CLI access rule once, when the runtime has its Hermes binary and
// a regular .env and no repair is recorded, then records it.
std::expected<void, ProvisionerError> repair_runtime_once(const ProvisionerPaths& paths,
                                                          const Pause& pause = sleep_pause);

}  // namespace tovi::provisioner
