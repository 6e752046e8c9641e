#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/appliance_root.hpp"

namespace tovi::common {

inline constexpr const char* kDefaultDataRoot = "/var/lib/tovi-hermes";

// The value of an environment variable when it is set and valid UTF-8
// (an empty value counts as set).
std::optional<std::string> unicode_env_var(const char* name);

// TOVI_HERMES_DATA_ROOT as given, else the fixed data root under `root`.
std::filesystem::path tovi_root_from_env(const ApplianceRoot& root = {});

// "bootstrap-state.json" inside the data root.
std::filesystem::path default_state_path(const ApplianceRoot& root = {});

}  // namespace tovi::common
