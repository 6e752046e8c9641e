// The cloud bridge summary: the daemon's registration state and its replay
// outbox, read forgivingly, with notes in the order the problems were met.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "local_api/recovery_config.hpp"
#include "local_api/troubleshooting/cloud_bridge.hpp"
#include "local_api/troubleshooting/runtime_files.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tovi::test;
using namespace tovi::api;
using tovi::json::Json;
using tovi::json::to_compact;
namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

// Fixed Unix time handed to collect_cloud_bridge, so deciding which retry times lie in the future
// does not depend on the wall clock; RetryOnlyStrictlyInTheFuture puts records at one second
// before, exactly at and one second after it.
constexpr std::uint64_t kNow = 1'700'000'000;

// Notes are compared as exact texts; a missing state file and a missing outbox each add one, with
// the state note first.
constexpr std::string_view kStateNotWritten = "Cloud bridge state has not been written yet.";
constexpr std::string_view kOutboxNotWritten = "Cloud replay outbox has not been written yet.";
constexpr std::string_view kNoEntries = "Cloud replay outbox is missing its entries array.";

// Each test gets a fresh temporary root, and the state and outbox paths are both derived from the
// update status path under it.
class CloudBridgeFiles : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path status_path = RecoveryConfig::under_root(tmp.path()).update_status_path;
  fs::path state_path = cloud_bridge_state_path_from_status_path(status_path);
  fs::path outbox_path = cloud_outbox_path_from_status_path(status_path);

  // Only the directory holding the status file is made, so every test starts with neither the
  // state file nor the outbox written.
  void SetUp() override { fs::create_directories(status_path.parent_path()); }

  TroubleshootingCloudBridge collect() const { return collect_cloud_bridge(status_path, kNow); }
};

TEST_F(CloudBridgeFiles, NoFilesGivesDefaultsAndBothNotes) {
  // The compact text fixes key order as well as values: state fields, then outbox fields, then
  // notes; absent values print as null, counts as 0 and kinds as an empty array.
  const std::string expected =
      R"({"state_path":")" + state_path.string() +
      R"(","state_present":false,"device_id":null,"device_name":null,"claim_state":null,)"
      R"("registered_at_unix":null,"last_registration_attempt_unix":null,"last_telemetry_attempt_unix":null,)"
      R"("last_telemetry_accepted_unix":null,"last_error":null,"outbox_path":")" +
      outbox_path.string() +
      R"(","outbox_present":false,"pending_entry_count":0,"pending_kinds":[],"oldest_queued_at_unix":null,)"
      R"("newest_queued_at_unix":null,"retrying_entry_count":0,"oldest_retry_not_before_unix":null,)"
      R"("newest_retry_not_before_unix":null,"notes":["Cloud bridge state has not been written yet.",)"
      R"("Cloud replay outbox has not been written yet."]})";
  EXPECT_EQ(to_compact(Json(collect())), expected);
}

TEST_F(CloudBridgeFiles, FullFilesKeepKeyOrder) {
  // The keys are written in the reverse of the output order, plus an api_base_url the summary
  // leaves out, so the expected text shows that output order comes from the summary and not from
  // the file.
  write_file(state_path, R"({"last_error":"Cloud answered 503.","last_telemetry_accepted_unix":1699999900,
    "last_telemetry_attempt_unix":1699999950,"last_registration_attempt_unix":1699990000,
    "registered_at_unix":1699990001,"claim_state":"claimed","device_name":"Kitchen Pi","device_id":"dev-42",
    "api_base_url":"https://cloud.example.invalid"})");
  // Three entries give a pending count of 3; their kinds collapse to registration and telemetry;
  // queued times 1699999800, 1699999700 and 1699999900 give oldest 1699999700 and newest
  // 1699999900; both retry times lie after kNow, giving retrying 2, oldest 1700000030 and newest
  // 1700000060.
  write_file(outbox_path, R"({"entries":[
      {"kind":"telemetry","queued_at_unix":1699999800},
      {"kind":"registration","queued_at_unix":1699999700},
      {"kind":"telemetry","queued_at_unix":1699999900}],
    "retry":{"e1":{"nextAttemptUnix":1700000060},"e2":{"next_attempt_unix":1700000030}}})");
  const std::string expected =
      R"({"state_path":")" + state_path.string() +
      R"(","state_present":true,"device_id":"dev-42","device_name":"Kitchen Pi","claim_state":"claimed",)"
      R"("registered_at_unix":1699990001,"last_registration_attempt_unix":1699990000,)"
      R"("last_telemetry_attempt_unix":1699999950,"last_telemetry_accepted_unix":1699999900,)"
      R"("last_error":"Cloud answered 503.","outbox_path":")" +
      outbox_path.string() +
      R"(","outbox_present":true,"pending_entry_count":3,"pending_kinds":["registration","telemetry"],)"
      R"("oldest_queued_at_unix":1699999700,"newest_queued_at_unix":1699999900,"retrying_entry_count":2,)"
      R"("oldest_retry_not_before_unix":1700000030,"newest_retry_not_before_unix":1700000060,"notes":[]})";
  EXPECT_EQ(to_compact(Json(collect())), expected);
}

// ---------------------------------------------------------------------------
// State file

struct StateCase {
  // Also used as the generated test name, so it must stay a valid test name.
  std::string name;
  std::optional<std::string> contents;  // nothing: a directory in its place
  std::string fields;                   // device_id .. last_error, compact
  // The full expected notes in order; each one ends with the outbox note because these cases write
  // no outbox.
  Texts notes;
};

// What every case gets when nothing in the state file is usable: unreadable, unparseable, not an
// object, or every key of the wrong type.
constexpr std::string_view kNoStateFields =
    R"({"device_id":null,"device_name":null,"claim_state":null,"registered_at_unix":null,)"
    R"("last_registration_attempt_unix":null,"last_telemetry_attempt_unix":null,)"
    R"("last_telemetry_accepted_unix":null,"last_error":null})";

// googletest calls this to print a failing parameter; only the name is shown.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

std::vector<StateCase> state_cases() {
  const std::string none(kNoStateFields);
  const std::string outbox(kOutboxNotWritten);
  // Only a read failure or a parse failure adds a state note; a top-level array or wrongly typed
  // keys are dropped without one, and times must be non-negative whole numbers, so -1, 1.5, a
  // quoted number and true are all refused. A last_error mentioning a key, even in capitals, or a
  // password is replaced by <redacted>.
  return {
      {"DirectoryInItsPlace", std::nullopt, none,
       {"Unable to read cloud bridge state: Is a directory (os error 21)", outbox}},
      {"NotJson", "{\"device_id\":", none,
       {"Cloud bridge state is not valid JSON: parse error at line 1, column 14: syntax error while parsing "
        "value - unexpected end of input; expected '[', '{', or a literal",
        outbox}},
      {"TopLevelArray", R"([{"device_id":"dev-42"}])", none, {outbox}},
      {"EveryKeyOfAnotherType",
       R"({"device_id":42,"device_name":null,"claim_state":["claimed"],"registered_at_unix":"1699990001",)"
       R"("last_registration_attempt_unix":-1,"last_telemetry_attempt_unix":1.5,)"
       R"("last_telemetry_accepted_unix":true,"last_error":{"message":"password rejected"}})",
       none,
       {outbox}},
      {"SecretLikeErrorIsRedacted", R"({"device_id":"dev-42","last_error":"Cloud rejected the access KEY abc123"})",
       R"({"device_id":"dev-42","device_name":null,"claim_state":null,"registered_at_unix":null,)"
       R"("last_registration_attempt_unix":null,"last_telemetry_attempt_unix":null,)"
       R"("last_telemetry_accepted_unix":null,"last_error":"<redacted>"})",
       {outbox}},
      {"PasswordInErrorIsRedacted", R"({"last_error":"login failed: password=hunter2"})",
       R"({"device_id":null,"device_name":null,"claim_state":null,"registered_at_unix":null,)"
       R"("last_registration_attempt_unix":null,"last_telemetry_attempt_unix":null,)"
       R"("last_telemetry_accepted_unix":null,"last_error":"<redacted>"})",
       {outbox}},
  };
}

// Runs each StateCase in its own fresh fixture.
class CloudBridgeStateFile : public CloudBridgeFiles, public ::testing::WithParamInterface<StateCase> {};

TEST_P(CloudBridgeStateFile, ReadsForgivingly) {
  const StateCase& c = GetParam();
  if (c.contents) {
    write_file(state_path, *c.contents);
  } else {
    // A directory at the state path makes reading fail with the directory error rather than look
    // like a missing file.
    fs::create_directories(state_path);
  }
  const Json j(collect());
  // state_present is true even for a directory or bad JSON: it means something is at the path, not
  // that it could be used.
  EXPECT_TRUE(j["state_present"].get<bool>());
  Json fields = Json::object();
  // Keys are added in the output order so that the compact text of fields can be compared with
  // kNoStateFields and the other expected strings, which list them in that order.
  for (const char* key : {"device_id", "device_name", "claim_state", "registered_at_unix",
                          "last_registration_attempt_unix", "last_telemetry_attempt_unix",
                          "last_telemetry_accepted_unix", "last_error"}) {
    fields[key] = j[key];
  }
  EXPECT_EQ(to_compact(fields), c.fields);
  EXPECT_EQ(j["notes"].get<Texts>(), c.notes);
  // No outbox was written, so it must still be absent.
  EXPECT_FALSE(j["outbox_present"].get<bool>());
}

// The lambda names each instance after its case, for example ReadsForgivingly/NotJson.
INSTANTIATE_TEST_SUITE_P(CloudBridge, CloudBridgeStateFile, ::testing::ValuesIn(state_cases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Outbox

struct OutboxCase {
  std::string name;
  std::optional<std::string> contents;  // nothing: a directory in its place
  // Defaults match an outbox with no usable entries or retries, so each case sets only what
  // differs.
  std::uint64_t pending = 0;
  Texts kinds = {};
  std::optional<std::uint64_t> oldest_queued = std::nullopt;
  std::optional<std::uint64_t> newest_queued = std::nullopt;
  std::uint64_t retrying = 0;
  std::optional<std::uint64_t> oldest_retry = std::nullopt;
  std::optional<std::uint64_t> newest_retry = std::nullopt;
  Texts notes = {};
};

void PrintTo(const OutboxCase& c, std::ostream* os) { *os << c.name; }

std::vector<OutboxCase> outbox_cases() {
  // No state file is written here, so every notes list begins with the state note.
  const std::string state(kStateNotWritten);
  // A non-object root, a missing entries key and a non-array entries value all give this one note,
  // and the summary stops there.
  const std::string no_entries(kNoEntries);
  // Kinds sort by byte value, so "B" (0x42) precedes "a" and "b", and the UTF-8 "é" (0xC3) comes
  // last. In EntriesWithBadTypes all 8 elements count; only string kinds "b" and "a" are kept; -1,
  // "100" and 200.5 are refused as times, leaving 100 and 300. A camel-case retry key wins over
  // snake case even when it holds 1700000900 against 1700009999.
  return {
      {.name = "DirectoryInItsPlace",
       .contents = std::nullopt,
       .notes = {state, "Unable to read cloud replay outbox: Is a directory (os error 21)"}},
      {.name = "NotJson",
       .contents = "entries = []",
       .notes = {state, "Cloud replay outbox is not valid JSON: parse error at line 1, column 1: syntax error "
                        "while parsing value - invalid literal; last read: 'e'"}},
      {.name = "TopLevelArray", .contents = R"([{"kind":"telemetry"}])", .notes = {state, no_entries}},
      // Nothing after the missing array is read, not even a usable retry map.
      {.name = "EntriesNotAnArray",
       .contents = R"({"entries":{"kind":"telemetry"},"retry":{"a":{"nextAttemptUnix":1800000000}}})",
       .notes = {state, no_entries}},
      {.name = "NoEntriesKey", .contents = R"({"retry":{}})", .notes = {state, no_entries}},
      {.name = "EmptyEntries", .contents = R"({"entries":[]})", .notes = {state}},
      {.name = "KindsDistinctAndSorted",
       .contents = R"({"entries":[{"kind":"telemetry"},{"kind":"registration"},{"kind":"telemetry"}]})",
       .pending = 3,
       .kinds = {"registration", "telemetry"},
       .notes = {state}},
      {.name = "KindsInByteOrder",
       .contents = R"({"entries":[{"kind":"\u00e9v\u00e9nement"},{"kind":"b"},{"kind":"B"},{"kind":"a"}]})",
       .pending = 4,
       .kinds = {"B", "a", "b", "\xc3\xa9v\xc3\xa9nement"},
       .notes = {state}},
      // Every element counts as pending; only well-typed values feed the rest.
      {.name = "EntriesWithBadTypes",
       .contents = R"({"entries":[7,null,"telemetry",{"kind":5,"queued_at_unix":"100"},)"
                   R"({"kind":"b","queued_at_unix":-1},{"kind":"a","queued_at_unix":300},)"
                   R"({"queued_at_unix":200.5},{"kind":["c"],"queued_at_unix":100}]})",
       .pending = 8,
       .kinds = {"a", "b"},
       .oldest_queued = 100,
       .newest_queued = 300,
       .notes = {state}},
      {.name = "NoUsableQueueTimes",
       .contents = R"({"entries":[{"kind":"telemetry","queued_at_unix":null},{"kind":"telemetry"}]})",
       .pending = 2,
       .kinds = {"telemetry"},
       .notes = {state}},
      {.name = "RetryBothSpellings",
       .contents = R"({"entries":[],"retry":{)"
                   R"("camel":{"nextAttemptUnix":1700000500},)"
                   R"("snake":{"next_attempt_unix":1700000100},)"
                   R"("both":{"nextAttemptUnix":1700000900,"next_attempt_unix":1700009999}}})",
       .retrying = 3,
       .oldest_retry = 1700000100,
       .newest_retry = 1700000900,
       .notes = {state}},
      // The camel-case key hides the other one even when its value is unusable.
      {.name = "RetryCamelCaseOfWrongTypeHidesSnakeCase",
       .contents = R"({"entries":[],"retry":{"a":{"nextAttemptUnix":"1700000500","next_attempt_unix":1700000600},)"
                   R"("b":{"nextAttemptUnix":null,"next_attempt_unix":1700000700}}})",
       .notes = {state}},
      {.name = "RetryOnlyStrictlyInTheFuture",
       .contents = R"({"entries":[],"retry":{"now":{"nextAttemptUnix":1700000000},)"
                   R"("past":{"next_attempt_unix":1699999999},"next":{"nextAttemptUnix":1700000001}}})",
       .retrying = 1,
       .oldest_retry = 1700000001,
       .newest_retry = 1700000001,
       .notes = {state}},
      {.name = "RetryRecordsWithBadTypes",
       .contents = R"({"entries":[],"retry":{"a":5,"b":null,"c":[1800000000],"d":{},)"
                   R"("e":{"next_attempt_unix":-1},"f":{"nextAttemptUnix":1800000000.5},)"
                   R"("g":{"next_attempt_unix":1800000000}}})",
       .retrying = 1,
       .oldest_retry = 1800000000,
       .newest_retry = 1800000000,
       .notes = {state}},
      {.name = "RetryNotAnObject",
       .contents = R"({"entries":[{"kind":"telemetry"}],"retry":[{"nextAttemptUnix":1800000000}]})",
       .pending = 1,
       .kinds = {"telemetry"},
       .notes = {state}},
  };
}

// Runs each OutboxCase in its own fresh fixture.
class CloudBridgeOutbox : public CloudBridgeFiles, public ::testing::WithParamInterface<OutboxCase> {};

TEST_P(CloudBridgeOutbox, Summarises) {
  const OutboxCase& c = GetParam();
  if (c.contents) {
    write_file(outbox_path, *c.contents);
  } else {
    // A directory at the outbox path gives the read-error note instead of the not-written note.
    fs::create_directories(outbox_path);
  }
  const TroubleshootingCloudBridge bridge = collect();
  EXPECT_FALSE(bridge.state_present);
  // Present means something exists at the path, even a directory or unparseable text.
  EXPECT_TRUE(bridge.outbox_present);
  // Fields are compared one by one, so a failure names the summary field that differs.
  EXPECT_EQ(bridge.pending_entry_count, c.pending);
  EXPECT_EQ(bridge.pending_kinds, c.kinds);
  EXPECT_EQ(bridge.oldest_queued_at_unix, c.oldest_queued);
  EXPECT_EQ(bridge.newest_queued_at_unix, c.newest_queued);
  EXPECT_EQ(bridge.retrying_entry_count, c.retrying);
  EXPECT_EQ(bridge.oldest_retry_not_before_unix, c.oldest_retry);
  EXPECT_EQ(bridge.newest_retry_not_before_unix, c.newest_retry);
  EXPECT_EQ(bridge.notes, c.notes);
}

INSTANTIATE_TEST_SUITE_P(CloudBridge, CloudBridgeOutbox, ::testing::ValuesIn(outbox_cases()),
                         [](const auto& info) { return info.param.name; });

// A broken outbox does not wipe what the state file gave, and the state
// file's note comes first.
TEST_F(CloudBridgeFiles, StateValuesSurviveABrokenOutbox) {
  write_file(state_path, R"({"device_id":"dev-42","claim_state":"unclaimed"})");
  // An object without an entries key adds only the missing-entries note, and the device_id and
  // claim_state read before it remain.
  write_file(outbox_path, R"({"pending":[]})");
  auto bridge = collect();
  EXPECT_EQ(bridge.device_id, "dev-42");
  EXPECT_EQ(bridge.claim_state, "unclaimed");
  EXPECT_EQ(bridge.notes, (Texts{std::string(kNoEntries)}));

  // A bad state file and a missing outbox give two notes, state parse error first, then the outbox
  // not-written note.
  write_file(state_path, "not json");
  fs::remove(outbox_path);
  bridge = collect();
  ASSERT_EQ(bridge.notes.size(), 2u);
  EXPECT_TRUE(bridge.notes[0].starts_with("Cloud bridge state is not valid JSON: ")) << bridge.notes[0];
  EXPECT_EQ(bridge.notes[1], kOutboxNotWritten);
}

// Without a given time the clock decides what lies in the future.
TEST_F(CloudBridgeFiles, RetriesAreJudgedAgainstTheClock) {
  // 1 is long past, and 18446744073709551615 is the largest 64-bit unsigned value, so it lies
  // ahead of any clock and must be read without overflow.
  write_file(outbox_path, R"({"entries":[],"retry":{"long-ago":{"nextAttemptUnix":1},)"
                          R"("far-ahead":{"next_attempt_unix":18446744073709551615}}})");
  // Without the time argument the current clock decides which retries are in the future, so only
  // far-ahead counts.
  const auto bridge = collect_cloud_bridge(status_path);
  EXPECT_EQ(bridge.retrying_entry_count, 1u);
  EXPECT_EQ(bridge.oldest_retry_not_before_unix, 18446744073709551615u);
}

}  // namespace
