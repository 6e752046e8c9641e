/*
 * Derives the runtime directory from the update status path, and each daemon file path as a fixed
 * name in that directory.
 */
#include "local_api/troubleshooting/runtime_files.hpp"

namespace tovi::api {

namespace fs = std::filesystem;

fs::path runtime_dir_from_status_path(const fs::path& update_status_path) {
  const fs::path parent = update_status_path.parent_path();
  // A bare name such as "status.json" has an empty parent, so the fixed directory is used;
  // "/x/status.json" gives "/x".
  return parent.empty() ? fs::path("/var/lib/tovi-hermes/runtime") : parent;
}

fs::path update_history_path_from_status_path(const fs::path& update_status_path) {
  return runtime_dir_from_status_path(update_status_path) / "update-history.json";
}

fs::path cloud_bridge_state_path_from_status_path(const fs::path& update_status_path) {
  return runtime_dir_from_status_path(update_status_path) / "cloud-bridge-state.json";
}

fs::path cloud_outbox_path_from_status_path(const fs::path& update_status_path) {
  return runtime_dir_from_status_path(update_status_path) / "cloud-outbox.json";
}

}  // namespace tovi::api
