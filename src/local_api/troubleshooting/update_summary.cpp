/*
 * Summarises the update status file and the update history file. Each one is read with
 * read_runtime_json_file, then read leniently into snapshot or entry structs, with a note for any
 * file-level problem. Both collectors take the status path, and the history path is derived from
 * it by update_history_path_from_status_path. The history keeps at most
 * kRecentUpdateHistoryEntries entries, newest first, and the to_json overloads write each result
 * type out field by field.
 */
#include "local_api/troubleshooting/update_summary.hpp"

#include <algorithm>

#include "local_api/troubleshooting/runtime_files.hpp"
#include "local_api/troubleshooting/runtime_json.hpp"

namespace tovi::api {

using json::Json;

namespace {

// Notes for the status file; the two prefix notes get the I/O or parser text appended.
constexpr RuntimeFileNotes kStatusNotes{
    .not_written = "Update status has not been written yet.",
    .unable_to_read_prefix = "Unable to read update status: ",
    .not_valid_json_prefix = "Update status is not valid JSON: ",
};

// Notes for the history file, used the same way as kStatusNotes.
constexpr RuntimeFileNotes kHistoryNotes{
    .not_written = "Update history has not been written yet.",
    .unable_to_read_prefix = "Unable to read update history: ",
    .not_valid_json_prefix = "Update history is not valid JSON: ",
};

// `available_update_count` is counted from the components, not read from the file. For example,
// components [{"available":true}, {"available":"yes"}, {}] give 1, because bool_member rejects the
// string. Every element of the array is kept, even one that is not an object, and a non-array
// "components" leaves the list empty with a count of 0.
TroubleshootingUpdateStatusSnapshot update_status_snapshot(const Json& value) {
  TroubleshootingUpdateStatusSnapshot s;
  s.checked_at_unix = unsigned_member(value, "checked_at_unix");
  s.status = text_member(value, "status");
  s.summary = text_member(value, "summary");
  s.manifest_source = text_member(value, "manifest_source");
  if (const Json* components = find_member(value, "components"); components && components->is_array()) {
    for (const auto& item : *components) s.components.push_back(update_component_summary(item));
  }
  s.available_update_count = static_cast<std::uint64_t>(
      std::ranges::count_if(s.components, [](const auto& c) { return c.available; }));
  s.warnings = text_list_member(value, "warnings");
  s.note = text_member(value, "note");
  return s;
}

}  // namespace

void to_json(Json& j, const TroubleshootingUpdateComponent& v) {
  j = Json::object();
  j["component"] = v.component;
  j["current_version"] = json::or_null(v.current_version);
  j["latest_version"] = json::or_null(v.latest_version);
  j["available"] = v.available;
  j["integrity"] = json::or_null(v.integrity);
}

void to_json(Json& j, const TroubleshootingUpdateStatusSnapshot& v) {
  j = Json::object();
  j["checked_at_unix"] = json::or_null(v.checked_at_unix);
  j["status"] = json::or_null(v.status);
  j["summary"] = json::or_null(v.summary);
  j["manifest_source"] = json::or_null(v.manifest_source);
  j["available_update_count"] = v.available_update_count;
  j["components"] = v.components;
  j["warnings"] = v.warnings;
  j["note"] = json::or_null(v.note);
}

void to_json(Json& j, const TroubleshootingUpdateStatus& v) {
  j = Json::object();
  j["status_path"] = v.status_path;
  j["status_present"] = v.status_present;
  j["latest"] = json::or_null(v.latest);
  j["note"] = json::or_null(v.note);
}

void to_json(Json& j, const TroubleshootingUpdateHistoryEntry& v) {
  j = Json::object();
  j["recorded_at_unix"] = json::or_null(v.recorded_at_unix);
  j["action"] = json::or_null(v.action);
  j["state"] = json::or_null(v.state);
  j["summary"] = json::or_null(v.summary);
  j["manifest_source"] = json::or_null(v.manifest_source);
  j["manifest_trust"] = json::or_null(v.manifest_trust);
  j["signing_key_id"] = json::or_null(v.signing_key_id);
  j["trust_summary"] = json::or_null(v.trust_summary);
  j["available_update_count"] = v.available_update_count;
  j["target_components"] = v.target_components;
  j["applied_components"] = v.applied_components;
  j["unsupported_components"] = v.unsupported_components;
  j["warnings"] = v.warnings;
  j["rollback_performed"] = json::or_null(v.rollback_performed);
  j["note"] = json::or_null(v.note);
}

void to_json(Json& j, const TroubleshootingUpdateHistory& v) {
  j = Json::object();
  j["history_path"] = v.history_path;
  j["history_present"] = v.history_present;
  j["entry_count"] = v.entry_count;
  j["latest"] = json::or_null(v.latest);
  j["recent"] = v.recent;
  j["note"] = json::or_null(v.note);
}

// A missing or non-string "component" leaves the name empty, and a missing or non-boolean
// "available" reads as false.
TroubleshootingUpdateComponent update_component_summary(const Json& value) {
  TroubleshootingUpdateComponent c;
  if (auto name = text_member(value, "component")) c.component = std::move(*name);
  c.current_version = text_member(value, "current_version");
  c.latest_version = text_member(value, "latest_version");
  c.available = bool_member(value, "available").value_or(false);
  c.integrity = text_member(value, "integrity");
  return c;
}

// Unlike the status snapshot, the count here is read from the entry itself. It is 0 when the value
// is missing, negative, fractional or not a number.
TroubleshootingUpdateHistoryEntry update_history_entry_summary(const Json& value) {
  TroubleshootingUpdateHistoryEntry e;
  e.recorded_at_unix = unsigned_member(value, "recorded_at_unix");
  e.action = text_member(value, "action");
  e.state = text_member(value, "state");
  e.summary = text_member(value, "summary");
  e.manifest_source = text_member(value, "manifest_source");
  e.manifest_trust = text_member(value, "manifest_trust");
  e.signing_key_id = text_member(value, "signing_key_id");
  e.trust_summary = text_member(value, "trust_summary");
  e.available_update_count = unsigned_member(value, "available_update_count").value_or(0);
  e.target_components = text_list_member(value, "target_components");
  e.applied_components = text_list_member(value, "applied_components");
  e.unsupported_components = text_list_member(value, "unsupported_components");
  e.warnings = text_list_member(value, "warnings");
  e.rollback_performed = bool_member(value, "rollback_performed");
  e.note = text_member(value, "note");
  return e;
}

// `latest` is set only when the file parsed. Any JSON value gives a snapshot, and a value that is
// not an object gives one with every field absent.
TroubleshootingUpdateStatus collect_update_status(const std::filesystem::path& update_status_path) {
  TroubleshootingUpdateStatus out{.status_path = path_text(update_status_path)};
  RuntimeJsonFile file = read_runtime_json_file(update_status_path, kStatusNotes);
  out.status_present = file.present;
  if (!file.value) {
    out.note = std::move(file.note);
    return out;
  }
  out.latest = update_status_snapshot(*file.value);
  return out;
}

// The same checks as the runtime health history: the file must hold an "entries" array with at
// least one element before any entry is summarised.
TroubleshootingUpdateHistory collect_update_history(const std::filesystem::path& update_status_path) {
  const auto history_path = update_history_path_from_status_path(update_status_path);
  TroubleshootingUpdateHistory out{.history_path = path_text(history_path)};
  RuntimeJsonFile file = read_runtime_json_file(history_path, kHistoryNotes);
  out.history_present = file.present;
  if (!file.value) {
    out.note = std::move(file.note);
    return out;
  }
  const Json* entries = find_member(*file.value, "entries");
  if (entries == nullptr || !entries->is_array()) {
    out.note = "Update history is missing its entries array.";
    return out;
  }
  // Guarantees that `recent` is non-empty, which `front()` relies on below.
  if (entries->empty()) {
    out.note = "Update history is empty.";
    return out;
  }
  // Counts every entry, not only the summarised ones. `latest` is a copy of the newest, which is
  // the last element of the array.
  out.entry_count = entries->size();
  out.recent = newest_first(*entries, kRecentUpdateHistoryEntries, update_history_entry_summary);
  out.latest = out.recent.front();
  return out;
}

}  // namespace tovi::api
