#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tovi::common {

inline constexpr const char* kDefaultDataRoot = "/var/lib/tovi-hermes";

// The value of an environment variable when it is set and valid UTF-8
// (an empty value counts as set).
std::optional<std::string> unicode_env_var(const char* name);

// TOVI_HERMES_DATA_ROOT, else the fixed data root.
std::filesystem::path tovi_root_from_env();

// "bootstrap-state.json" inside the data root.
std::filesystem::path default_state_path();

}  // namespace tovi::common
