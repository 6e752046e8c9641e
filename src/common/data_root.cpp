/*
 * Resolves the data root: the environment variable when set and valid UTF-8, otherwise the fixed
 * default placed under the appliance root.
 */
#include "common/data_root.hpp"

#include <cstdlib>

#include "common/utf8.hpp"

namespace tovi::common {

std::optional<std::string> unicode_env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // Invalid UTF-8 counts as unset, so the caller falls back to its default.
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::filesystem::path tovi_root_from_env(const ApplianceRoot& root) {
  // Used as given: not placed under `root` and not made absolute.
  if (auto data_root = unicode_env_var("TOVI_HERMES_DATA_ROOT")) return std::filesystem::path(*data_root);
  return root.path(kDefaultDataRoot);
}

std::filesystem::path default_state_path(const ApplianceRoot& root) {
  return tovi_root_from_env(root) / "bootstrap-state.json";
}

}  // namespace tovi::common
