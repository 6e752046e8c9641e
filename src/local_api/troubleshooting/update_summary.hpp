#pragma once

// The troubleshooting summaries of the update status and the update history
// that the appliance's daemon keeps in the runtime directory. Read-only and
// forgiving: a missing or broken file becomes a note, never an error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace tovi::api {

struct TroubleshootingUpdateComponent {
  std::string component = "unknown";
  std::optional<std::string> current_version = std::nullopt;
  std::optional<std::string> latest_version = std::nullopt;
  bool available = false;
  std::optional<std::string> integrity = std::nullopt;
};

struct TroubleshootingUpdateStatusSnapshot {
  std::optional<std::uint64_t> checked_at_unix = std::nullopt;
  std::optional<std::string> status = std::nullopt;
  std::optional<std::string> summary = std::nullopt;
  std::optional<std::string> manifest_source = std::nullopt;
  // Counted from `components`, not taken from the file.
  std::uint64_t available_update_count = 0;
  std::vector<TroubleshootingUpdateComponent> components = {};
  std::vector<std::string> warnings = {};
  std::optional<std::string> note = std::nullopt;
};

struct TroubleshootingUpdateStatus {
  std::string status_path;
  bool status_present = false;
  std::optional<TroubleshootingUpdateStatusSnapshot> latest = std::nullopt;
  // Why `latest` is null.
  std::optional<std::string> note = std::nullopt;
};

struct TroubleshootingUpdateHistoryEntry {
  std::optional<std::uint64_t> recorded_at_unix = std::nullopt;
  std::optional<std::string> action = std::nullopt;
  std::optional<std::string> state = std::nullopt;
  std::optional<std::string> summary = std::nullopt;
  std::optional<std::string> manifest_source = std::nullopt;
  std::optional<std::string> manifest_trust = std::nullopt;
  std::optional<std::string> signing_key_id = std::nullopt;
  std::optional<std::string> trust_summary = std::nullopt;
  // As recorded by the daemon.
  std::uint64_t available_update_count = 0;
  std::vector<std::string> target_components = {};
  std::vector<std::string> applied_components = {};
  std::vector<std::string> unsupported_components = {};
  std::vector<std::string> warnings = {};
  std::optional<bool> rollback_performed = std::nullopt;
  std::optional<std::string> note = std::nullopt;
};

struct TroubleshootingUpdateHistory {
  std::string history_path;
  bool history_present = false;
  std::uint64_t entry_count = 0;
  std::optional<TroubleshootingUpdateHistoryEntry> latest = std::nullopt;
  // At most the last eight entries, newest first.
  std::vector<TroubleshootingUpdateHistoryEntry> recent = {};
  // Why there is no entry.
  std::optional<std::string> note = std::nullopt;
};

inline constexpr std::size_t kRecentUpdateHistoryEntries = 8;

void to_json(json::Json& j, const TroubleshootingUpdateComponent& v);
void to_json(json::Json& j, const TroubleshootingUpdateStatusSnapshot& v);
void to_json(json::Json& j, const TroubleshootingUpdateStatus& v);
void to_json(json::Json& j, const TroubleshootingUpdateHistoryEntry& v);
void to_json(json::Json& j, const TroubleshootingUpdateHistory& v);

// Any JSON value; one that is not an object gives the defaults.
TroubleshootingUpdateComponent update_component_summary(const json::Json& value);
TroubleshootingUpdateHistoryEntry update_history_entry_summary(const json::Json& value);

// Both take the update status path; the history file lies beside it.
TroubleshootingUpdateStatus collect_update_status(const std::filesystem::path& update_status_path);
TroubleshootingUpdateHistory collect_update_history(const std::filesystem::path& update_status_path);

}  // namespace tovi::api
