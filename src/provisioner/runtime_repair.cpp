/*
 * Loads, saves and applies the one-time runtime repair record. repair_runtime_once reads the
 * record first and returns early when a non-zero version is present. Otherwise it needs the
 * runtime binary and a regular .env, applies the stable CLI access rule, and only then writes the
 * record with the current time. A failure anywhere leaves no record, so a later call tries again.
 */
#include "provisioner/runtime_repair.hpp"

#include <system_error>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/json_files.hpp"
#include "provisioner/file_writers.hpp"
#include "provisioner/runtime/cli_access.hpp"
#include "provisioner/runtime/runtime.hpp"

namespace tovi::json {
template <>
struct Decoder<tovi::provisioner::RuntimeRepairState> {
  // Both keys must be present. A missing key makes decoding fail, which load_json reports as an
  // error rather than filling in a default.
  static tovi::provisioner::RuntimeRepairState decode(const Node& n) {
    const auto o = n.object();
    return tovi::provisioner::RuntimeRepairState{
        .version = o.required<std::uint16_t>("version"),
        .repaired_at_unix = o.required<std::uint64_t>("repaired_at_unix"),
    };
  }
};
}  // namespace tovi::json

namespace tovi::provisioner {

namespace fs = std::filesystem;

std::expected<std::optional<RuntimeRepairState>, ProvisionerError> load_runtime_repair_state(const fs::path& path) {
  auto loaded = common::load_json<RuntimeRepairState>(path);
  if (!loaded) return std::unexpected(ProvisionerError::from_storage(loaded.error()));
  return std::move(*loaded);
}

std::expected<void, ProvisionerError> save_runtime_repair_state(const fs::path& path,
                                                                const RuntimeRepairState& state) {
  json::Json j = json::Json::object();
  j["version"] = state.version;
  j["repaired_at_unix"] = state.repaired_at_unix;
  return save_json(path, j);
}

std::expected<void, ProvisionerError> repair_runtime_once(const ProvisionerPaths& paths, const Pause& pause) {
  auto state = load_runtime_repair_state(paths.repair_state_path);
  if (!state) return std::unexpected(std::move(state.error()));
  // A record with version 0 counts as no record, so the repair runs again.
  if (*state && (*state)->version != 0) return {};

  const auto binary = resolve_runtime_hermes_binary(paths);
  // With no binary or no regular .env there is nothing to repair yet. No record is written, so a
  // later call tries again once the runtime exists.
  if (!binary) return {};
  std::error_code ec;
  if (!fs::is_regular_file(paths.runtime_env_path(), ec)) return {};

  if (auto stable = ensure_runtime_cli_access_stable(paths, *binary, pause); !stable) return stable;
  return save_runtime_repair_state(paths.repair_state_path,
                                   RuntimeRepairState{.version = kRuntimeRepairStateVersion,
                                                      .repaired_at_unix = common::now_unix_seconds()});
}

}  // namespace tovi::provisioner
