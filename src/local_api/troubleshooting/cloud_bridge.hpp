#pragma once

// The troubleshooting summary of the cloud link: the daemon's registration and
// telemetry state and what waits in its replay outbox. Read-only and
// forgiving: a missing or broken file becomes a note, never an error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace tovi::api {

struct TroubleshootingCloudBridge {
  std::string state_path;
  bool state_present = false;
  std::optional<std::string> device_id = std::nullopt;
  std::optional<std::string> device_name = std::nullopt;
  std::optional<std::string> claim_state = std::nullopt;
  std::optional<std::uint64_t> registered_at_unix = std::nullopt;
  std::optional<std::uint64_t> last_registration_attempt_unix = std::nullopt;
  std::optional<std::uint64_t> last_telemetry_attempt_unix = std::nullopt;
  std::optional<std::uint64_t> last_telemetry_accepted_unix = std::nullopt;
  // Redacted when it mentions anything secret-like.
  std::optional<std::string> last_error = std::nullopt;
  std::string outbox_path;
  bool outbox_present = false;
  std::uint64_t pending_entry_count = 0;
  // Distinct, in byte order.
  std::vector<std::string> pending_kinds = {};
  std::optional<std::uint64_t> oldest_queued_at_unix = std::nullopt;
  std::optional<std::uint64_t> newest_queued_at_unix = std::nullopt;
  // Retry records whose next attempt lies after now.
  std::uint64_t retrying_entry_count = 0;
  std::optional<std::uint64_t> oldest_retry_not_before_unix = std::nullopt;
  std::optional<std::uint64_t> newest_retry_not_before_unix = std::nullopt;
  // State file problems first, then the outbox's.
  std::vector<std::string> notes = {};
};

void to_json(json::Json& j, const TroubleshootingCloudBridge& v);

// Takes the update status path; both files lie beside it.
TroubleshootingCloudBridge collect_cloud_bridge(const std::filesystem::path& update_status_path);
// As above, with the current time given in whole seconds since the Unix epoch.
TroubleshootingCloudBridge collect_cloud_bridge(const std::filesystem::path& update_status_path,
                                                std::uint64_t now_unix);

}  // namespace tovi::api
