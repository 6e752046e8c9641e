/*
 * Builds the cloud link summary from two JSON files the daemon writes beside the update status
 * file: its state file and its replay outbox. collect_cloud_bridge finds both paths and reads each
 * with read_runtime_json_file. A parsed value goes to read_state or read_outbox, which fill fields
 * of one TroubleshootingCloudBridge; a file that could not be read or parsed adds its note
 * instead. to_json then writes every field, with empty optionals as null. The two-argument
 * collect_cloud_bridge takes the current time, so the retry figures can be computed for a chosen
 * moment.
 */
#include "local_api/troubleshooting/cloud_bridge.hpp"

#include <algorithm>
#include <set>

#include "common/clock.hpp"
#include "common/redaction.hpp"
#include "local_api/troubleshooting/runtime_files.hpp"
#include "local_api/troubleshooting/runtime_json.hpp"

namespace tovi::api {

using json::Json;

namespace {

constexpr RuntimeFileNotes kStateNotes{
    .not_written = "Cloud bridge state has not been written yet.",
    .unable_to_read_prefix = "Unable to read cloud bridge state: ",
    .not_valid_json_prefix = "Cloud bridge state is not valid JSON: ",
};

constexpr RuntimeFileNotes kOutboxNotes{
    .not_written = "Cloud replay outbox has not been written yet.",
    .unable_to_read_prefix = "Unable to read cloud replay outbox: ",
    .not_valid_json_prefix = "Cloud replay outbox is not valid JSON: ",
};

// Smallest and largest of the values seen so far.
struct Span {
  // Both bounds stay empty until the first add, so with no values the oldest and newest fields
  // come out null.
  std::optional<std::uint64_t> low;
  std::optional<std::uint64_t> high;

  void add(std::uint64_t v) {
    low = low ? std::min(*low, v) : v;
    high = high ? std::max(*high, v) : v;
  }
};

// Each field takes what text_member or unsigned_member returns; a field they return nothing for
// stays empty.
void read_state(TroubleshootingCloudBridge& out, const Json& state) {
  out.device_id = text_member(state, "device_id");
  out.device_name = text_member(state, "device_name");
  out.claim_state = text_member(state, "claim_state");
  out.registered_at_unix = unsigned_member(state, "registered_at_unix");
  out.last_registration_attempt_unix = unsigned_member(state, "last_registration_attempt_unix");
  out.last_telemetry_attempt_unix = unsigned_member(state, "last_telemetry_attempt_unix");
  out.last_telemetry_accepted_unix = unsigned_member(state, "last_telemetry_accepted_unix");
  // Only the redacted form of last_error is stored.
  if (auto error = text_member(state, "last_error")) out.last_error = common::redact_secret_like_text(*error);
}

// The next attempt of one retry record. The daemon has written both spellings;
// the camel-case one wins whenever it is there, even with an unusable value.
std::optional<std::uint64_t> next_attempt_unix(const Json& record) {
  if (const Json* v = find_member(record, "nextAttemptUnix")) return as_unsigned(*v);
  if (const Json* v = find_member(record, "next_attempt_unix")) return as_unsigned(*v);
  return std::nullopt;
}

void read_outbox(TroubleshootingCloudBridge& out, const Json& outbox, std::uint64_t now_unix) {
  const Json* entries = find_member(outbox, "entries");
  // Without an entries array nothing further in the outbox is read, retry records included.
  if (entries == nullptr || !entries->is_array()) {
    out.notes.emplace_back("Cloud replay outbox is missing its entries array.");
    return;
  }
  // Every entry counts, even one without queued_at_unix or kind; such an entry just adds nothing
  // to the span or the kinds.
  out.pending_entry_count = entries->size();
  Span queued;
  // The set drops duplicate kinds and orders them, which is what gives pending_kinds its order.
  std::set<std::string> kinds;
  for (const auto& entry : *entries) {
    if (auto at = unsigned_member(entry, "queued_at_unix")) queued.add(*at);
    if (auto kind = text_member(entry, "kind")) kinds.insert(std::move(*kind));
  }
  out.oldest_queued_at_unix = queued.low;
  out.newest_queued_at_unix = queued.high;
  out.pending_kinds.assign(kinds.begin(), kinds.end());

  const Json* retry = find_member(outbox, "retry");
  // With no retry object, retrying_entry_count stays 0 and both retry bounds stay null.
  if (retry == nullptr || !retry->is_object()) return;
  Span waiting;
  for (const auto& [key, record] : retry->items()) {
    const auto next = next_attempt_unix(record);
    // Records are matched by value only; their keys are ignored. With now 1000, next attempts of
    // 900, 1000 and 1200 count one record, and both bounds become 1200. A record with no readable
    // next attempt is skipped.
    if (!next || *next <= now_unix) continue;
    ++out.retrying_entry_count;
    waiting.add(*next);
  }
  out.oldest_retry_not_before_unix = waiting.low;
  out.newest_retry_not_before_unix = waiting.high;
}

}  // namespace

void to_json(Json& j, const TroubleshootingCloudBridge& v) {
  j = Json::object();
  j["state_path"] = v.state_path;
  j["state_present"] = v.state_present;
  j["device_id"] = json::or_null(v.device_id);
  j["device_name"] = json::or_null(v.device_name);
  j["claim_state"] = json::or_null(v.claim_state);
  j["registered_at_unix"] = json::or_null(v.registered_at_unix);
  j["last_registration_attempt_unix"] = json::or_null(v.last_registration_attempt_unix);
  j["last_telemetry_attempt_unix"] = json::or_null(v.last_telemetry_attempt_unix);
  j["last_telemetry_accepted_unix"] = json::or_null(v.last_telemetry_accepted_unix);
  j["last_error"] = json::or_null(v.last_error);
  j["outbox_path"] = v.outbox_path;
  j["outbox_present"] = v.outbox_present;
  j["pending_entry_count"] = v.pending_entry_count;
  j["pending_kinds"] = v.pending_kinds;
  j["oldest_queued_at_unix"] = json::or_null(v.oldest_queued_at_unix);
  j["newest_queued_at_unix"] = json::or_null(v.newest_queued_at_unix);
  j["retrying_entry_count"] = v.retrying_entry_count;
  j["oldest_retry_not_before_unix"] = json::or_null(v.oldest_retry_not_before_unix);
  j["newest_retry_not_before_unix"] = json::or_null(v.newest_retry_not_before_unix);
  j["notes"] = v.notes;
}

TroubleshootingCloudBridge collect_cloud_bridge(const std::filesystem::path& update_status_path) {
  return collect_cloud_bridge(update_status_path, common::now_unix_seconds());
}

TroubleshootingCloudBridge collect_cloud_bridge(const std::filesystem::path& update_status_path,
                                                std::uint64_t now_unix) {
  const auto state_path = cloud_bridge_state_path_from_status_path(update_status_path);
  const auto outbox_path = cloud_outbox_path_from_status_path(update_status_path);
  // Paths are recorded first, so the answer shows where it looked even when neither file exists.
  TroubleshootingCloudBridge out{.state_path = path_text(state_path), .outbox_path = path_text(outbox_path)};

  RuntimeJsonFile state = read_runtime_json_file(state_path, kStateNotes);
  out.state_present = state.present;
  // A parsed value wins over any note; the state file is handled fully before the outbox is read.
  if (state.value) {
    read_state(out, *state.value);
  } else if (state.note) {
    out.notes.push_back(std::move(*state.note));
  }

  RuntimeJsonFile outbox = read_runtime_json_file(outbox_path, kOutboxNotes);
  out.outbox_present = outbox.present;
  if (outbox.value) {
    read_outbox(out, *outbox.value, now_unix);
  } else if (outbox.note) {
    out.notes.push_back(std::move(*outbox.note));
  }
  return out;
}

}  // namespace tovi::api
