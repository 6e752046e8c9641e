#pragma once

// Where the runtime health daemon keeps its files: beside the update status
// file, in the runtime directory. Shared by the troubleshooting summaries,
// which read them, and runtime cleanup, which deletes them.

#include <filesystem>

namespace tovi::api {

// The directory of the update status file, or /var/lib/tovi-hermes/runtime
// when the path has none.
std::filesystem::path runtime_dir_from_status_path(const std::filesystem::path& update_status_path);

std::filesystem::path update_history_path_from_status_path(const std::filesystem::path& update_status_path);
std::filesystem::path cloud_bridge_state_path_from_status_path(const std::filesystem::path& update_status_path);
std::filesystem::path cloud_outbox_path_from_status_path(const std::filesystem::path& update_status_path);

}  // namespace tovi::api
