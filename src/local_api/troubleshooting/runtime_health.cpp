/*
 * Turns the runtime health history file into summaries. collect_runtime_health_history reads the
 * file through read_runtime_json_file, requires a "snapshots" array, and summarises its last eight
 * elements, newest first, with runtime_health_snapshot_summary. Each summary reads the nested
 * bootstrap, network, runtime_artifacts, resources and services objects leniently, so a missing or
 * mistyped value becomes an empty optional or an empty list rather than an error. Any problem with
 * the file itself yields a result with only a path, a presence flag and a note. The to_json
 * overloads write the three result types back out, field by field.
 */
#include "local_api/troubleshooting/runtime_health.hpp"

#include <algorithm>
#include <string_view>

#include "local_api/troubleshooting/runtime_json.hpp"

namespace tovi::api {

using json::Json;

namespace {

// Caps `recent`, not `snapshot_count`: with 20 snapshots in the file, `recent` holds elements 19
// down to 12, while `snapshot_count` still reports 20.
constexpr std::size_t kRecentSnapshots = 8;

// Passed to read_runtime_json_file, which appends the I/O or parser text to the two prefix notes.
const RuntimeFileNotes kHistoryNotes{
    .not_written = "Runtime health history has not been written yet.",
    .unable_to_read_prefix = "Unable to read runtime health history: ",
    .not_valid_json_prefix = "Runtime health history is not valid JSON: ",
};

// The nested value under `key`, or null when there is none; members read from
// a null (or anything not an object) are all absent.
const Json& nested(const Json& value, std::string_view key) {
  // Static, so the returned reference outlives the call. find_member returns nullptr for anything
  // that is not an object, so chained lookups through kNone keep yielding kNone; nested(nested(s,
  // "network"), "reachability") works even when "network" is missing.
  static const Json kNone;
  const Json* m = find_member(value, key);
  return m == nullptr ? kNone : *m;
}

// An entry is kept only when both "unit" and "label" are strings. The other fields fall back to
// the same defaults the struct declares: false, "unknown" or empty.
std::optional<TroubleshootingRuntimeServiceHealth> service_health(const Json& item) {
  auto unit = text_member(item, "unit");
  auto label = text_member(item, "label");
  if (!unit || !label) return std::nullopt;
  return TroubleshootingRuntimeServiceHealth{
      .unit = std::move(*unit),
      .label = std::move(*label),
      .required = bool_member(item, "required").value_or(false),
      .active_state = text_member(item, "active_state").value_or("unknown"),
      .enabled_state = text_member(item, "enabled_state").value_or("unknown"),
      .ok = bool_member(item, "ok").value_or(false),
      .detail = text_member(item, "detail").value_or(""),
  };
}

// The result for a file with no usable snapshots: snapshot_count stays 0, `latest` and `recent`
// stay empty, and only the note explains why.
TroubleshootingRuntimeHealth without_snapshots(std::string history_path, bool present, std::string note) {
  TroubleshootingRuntimeHealth h;
  h.history_path = std::move(history_path);
  h.history_present = present;
  h.note = std::move(note);
  return h;
}

}  // namespace

// Every field is optional or a list, so a snapshot that is not an object, or that lacks whole
// sections, still gives a summary, with those fields absent.
TroubleshootingRuntimeHealthSnapshot runtime_health_snapshot_summary(const Json& s) {
  const Json& bootstrap = nested(s, "bootstrap");
  const Json& network = nested(s, "network");
  const Json& reachability = nested(network, "reachability");
  const Json& artifacts = nested(s, "runtime_artifacts");

  TroubleshootingRuntimeHealthSnapshot out{
      .generated_at_unix = unsigned_member(s, "generated_at_unix"),
      .overall = text_member(s, "overall"),
      .bootstrap_state_present = bool_member(bootstrap, "state_present"),
      .setup_complete = bool_member(bootstrap, "setup_complete"),
      .provisioning = text_member(bootstrap, "provisioning"),
      .network_default_route_interface = text_member(network, "default_route_interface"),
      .network_link_state = text_member(network, "link_state"),
      .network_probe_target = text_member(network, "probe_target"),
      .network_reachable = bool_member(reachability, "ok"),
      .network_detail = text_member(reachability, "detail"),
      .network_warnings = text_list_member(network, "warnings"),
      .phase3_state_present = bool_member(artifacts, "phase3_state_present"),
      .hermes_version = text_member(artifacts, "hermes_version"),
      .install_success = bool_member(artifacts, "install_success"),
      .verification_success = bool_member(artifacts, "verification_success"),
      .provider_kind = text_member(artifacts, "provider_kind"),
      .provider_validation_success = bool_member(artifacts, "provider_validation_success"),
      .gateway_validation_success = bool_member(artifacts, "gateway_validation_success"),
      .runtime_artifact_warnings = text_list_member(artifacts, "warnings"),
      .services = {},
      .resource_warnings = text_list_member(nested(s, "resources"), "warnings"),
      .remediation_hints = text_list_member(s, "remediation_hints"),
  };
  // Filled after the aggregate initialisation because entries must be filtered. Entries without a
  // unit or label are dropped, so `services` can be shorter than the file's array. A "services"
  // value that is not an array leaves the list empty.
  if (const Json& services = nested(s, "services"); services.is_array()) {
    for (const auto& item : services) {
      if (auto service = service_health(item)) out.services.push_back(std::move(*service));
    }
  }
  return out;
}

TroubleshootingRuntimeHealth collect_runtime_health_history(const std::filesystem::path& path) {
  std::string history_path = path_text(path);
  RuntimeJsonFile file = read_runtime_json_file(path, kHistoryNotes);
  // A missing value always comes with a note from read_runtime_json_file, so `*file.note` has a
  // value here. `present` is false for a file that was never written, and true for read, UTF-8 or
  // parse failures.
  if (!file.value) return without_snapshots(std::move(history_path), file.present, std::move(*file.note));
  const Json* snapshots = find_member(*file.value, "snapshots");
  // The file parsed, so it exists; `present` is true in every case from here on.
  if (snapshots == nullptr || !snapshots->is_array()) {
    return without_snapshots(std::move(history_path), true,
                             "Runtime health history is missing its snapshots array.");
  }
  // This check guarantees that `recent` holds at least one summary, which `front()` relies on
  // below.
  if (snapshots->empty()) {
    return without_snapshots(std::move(history_path), true, "Runtime health history is empty.");
  }

  TroubleshootingRuntimeHealth h;
  h.history_path = std::move(history_path);
  h.history_present = true;
  // Counts the whole array, not only the summarised snapshots.
  h.snapshot_count = snapshots->size();
  // newest_first reads from the end. With three snapshots s0, s1, s2, `recent` is [s2, s1, s0].
  h.recent = newest_first(*snapshots, kRecentSnapshots, runtime_health_snapshot_summary);
  // A copy of the newest summary, which is the last element of the file's array.
  h.latest = h.recent.front();
  return h;
}

void to_json(Json& j, const TroubleshootingRuntimeServiceHealth& s) {
  j = Json::object();
  j["unit"] = s.unit;
  j["label"] = s.label;
  j["required"] = s.required;
  j["active_state"] = s.active_state;
  j["enabled_state"] = s.enabled_state;
  j["ok"] = s.ok;
  j["detail"] = s.detail;
}

// Optional fields go through json::or_null, while lists are always written as arrays, possibly
// empty.
void to_json(Json& j, const TroubleshootingRuntimeHealthSnapshot& s) {
  j = Json::object();
  j["generated_at_unix"] = json::or_null(s.generated_at_unix);
  j["overall"] = json::or_null(s.overall);
  j["bootstrap_state_present"] = json::or_null(s.bootstrap_state_present);
  j["setup_complete"] = json::or_null(s.setup_complete);
  j["provisioning"] = json::or_null(s.provisioning);
  j["network_default_route_interface"] = json::or_null(s.network_default_route_interface);
  j["network_link_state"] = json::or_null(s.network_link_state);
  j["network_probe_target"] = json::or_null(s.network_probe_target);
  j["network_reachable"] = json::or_null(s.network_reachable);
  j["network_detail"] = json::or_null(s.network_detail);
  j["network_warnings"] = s.network_warnings;
  j["phase3_state_present"] = json::or_null(s.phase3_state_present);
  j["hermes_version"] = json::or_null(s.hermes_version);
  j["install_success"] = json::or_null(s.install_success);
  j["verification_success"] = json::or_null(s.verification_success);
  j["provider_kind"] = json::or_null(s.provider_kind);
  j["provider_validation_success"] = json::or_null(s.provider_validation_success);
  j["gateway_validation_success"] = json::or_null(s.gateway_validation_success);
  j["runtime_artifact_warnings"] = s.runtime_artifact_warnings;
  j["services"] = s.services;
  j["resource_warnings"] = s.resource_warnings;
  j["remediation_hints"] = s.remediation_hints;
}

void to_json(Json& j, const TroubleshootingRuntimeHealth& h) {
  j = Json::object();
  j["history_path"] = h.history_path;
  j["history_present"] = h.history_present;
  j["snapshot_count"] = h.snapshot_count;
  j["latest"] = json::or_null(h.latest);
  j["recent"] = h.recent;
  j["note"] = json::or_null(h.note);
}

}  // namespace tovi::api
