// The update status and update history summaries: every way the daemon's
// files can be missing or broken becomes a note, odd values read as absent,
// and the records keep their key order.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "local_api/recovery_config.hpp"
#include "local_api/troubleshooting/runtime_files.hpp"
#include "local_api/troubleshooting/update_summary.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tovi::test;
using namespace tovi::api;
using tovi::json::Json;
using tovi::json::to_compact;
namespace fs = std::filesystem;

// Compact JSON of a status snapshot with every field at its default: null scalars, a zero count
// and empty arrays. Any case where the file parses but holds nothing usable expects exactly this
// text, so it also fixes the order of the snapshot's keys.
constexpr std::string_view kEmptySnapshot =
    R"({"checked_at_unix":null,"status":null,"summary":null,"manifest_source":null,)"
    R"("available_update_count":0,"components":[],"warnings":[],"note":null})";

// Compact JSON of a history entry with every field at its default. Lists default to empty arrays,
// while rollback_performed defaults to null rather than false.
constexpr std::string_view kEmptyEntry =
    R"({"recorded_at_unix":null,"action":null,"state":null,"summary":null,"manifest_source":null,)"
    R"("manifest_trust":null,"signing_key_id":null,"trust_summary":null,"available_update_count":0,)"
    R"("target_components":[],"applied_components":[],"unsupported_components":[],"warnings":[],)"
    R"("rollback_performed":null,"note":null})";

// How a runtime file is laid out before a collector reads it.
struct FileLayout {
  // The default is Missing, for which apply creates nothing, so the collector finds no file at the
  // path.
  enum Kind { Missing, Directory, Text } kind = Missing;
  // Read only when kind is Text; Missing and Directory ignore it.
  std::string contents = {};

  static FileLayout missing() { return {Missing}; }
  static FileLayout directory() { return {Directory}; }
  static FileLayout text(std::string contents) { return {Text, std::move(contents)}; }

  // Creates at most one thing at the path. Directory puts a directory where the file belongs, so
  // reading fails with an OS error instead of "not found". Text writes the contents byte for byte,
  // so invalid UTF-8 or an empty file can be laid out.
  void apply(const fs::path& path) const {
    if (kind == Directory) fs::create_directories(path);
    if (kind == Text) write_file(path, contents);
  }
};

// Each test gets a fresh temporary root. The members initialize in declaration order, so
// status_path can use tmp and history_path can use status_path. The history path comes from the
// same derivation the collector uses, so both sides agree on where the file is.
class UpdateSummaryFiles : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path status_path = RecoveryConfig::under_root(tmp.path()).update_status_path;
  fs::path history_path = update_history_path_from_status_path(status_path);

  // Only the parent directory is created and never the files, so each case decides through
  // FileLayout whether a file exists. The history file lies in the same directory, so this covers
  // it too.
  void SetUp() override { fs::create_directories(status_path.parent_path()); }
};

// ---------------------------------------------------------------------------
// Update status

struct StatusCase {
  std::string name;
  FileLayout file;
  // status_present is true whenever something exists at the path, even a directory or bytes that
  // do not parse.
  bool present;
  std::optional<std::string> latest;  // compact JSON; nothing means null
  // A case sets either latest or note. A note is given only when the file is absent, unreadable or
  // not JSON.
  std::optional<std::string> note;
};

// gtest prints this name on failure instead of dumping the struct's bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

// The cases fall into three groups. Read failures and parse failures give a note and no snapshot.
// Any value that parses, whether array, string, null or object, gives a snapshot with no note.
// Values of the wrong type read as defaults: a string timestamp, -1, 1700000000.5 and 2^64 all
// give null, while 2^64-1 is kept as the largest value that fits.
std::vector<StatusCase> status_cases() {
  // The string_view is copied into a string so it can fill the optional<string> fields below.
  const std::string empty(kEmptySnapshot);
  return {
      {"Missing", FileLayout::missing(), false, std::nullopt, "Update status has not been written yet."},
      {"DirectoryInItsPlace", FileLayout::directory(), true, std::nullopt,
       "Unable to read update status: Is a directory (os error 21)"},
      {"NotUtf8", FileLayout::text("{\"status\":\"\xff\"}"), true, std::nullopt,
       "Unable to read update status: stream did not contain valid UTF-8"},
      {"ZeroBytes", FileLayout::text(""), true, std::nullopt,
       "Update status is not valid JSON: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"NotJson", FileLayout::text("status: ok"), true, std::nullopt,
       "Update status is not valid JSON: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: 's'"},
      {"TopLevelArray", FileLayout::text(R"([{"status":"ok"}])"), true, empty, std::nullopt},
      {"TopLevelText", FileLayout::text(R"("ok")"), true, empty, std::nullopt},
      {"TopLevelNull", FileLayout::text("null"), true, empty, std::nullopt},
      {"EmptyObject", FileLayout::text("{}"), true, empty, std::nullopt},
      {"EveryKeyOfAnotherType",
       FileLayout::text(R"({"checked_at_unix":"1700000000","status":1,"summary":null,"manifest_source":["m"],)"
                        R"("components":{"hermes":{"available":true}},"warnings":"disk low","note":false})"),
       true, empty, std::nullopt},
      {"NegativeTimestamp", FileLayout::text(R"({"checked_at_unix":-1})"), true, empty, std::nullopt},
      {"FractionalTimestamp", FileLayout::text(R"({"checked_at_unix":1700000000.5})"), true, empty, std::nullopt},
      {"LargestTimestamp", FileLayout::text(R"({"checked_at_unix":18446744073709551615})"), true,
       R"({"checked_at_unix":18446744073709551615,"status":null,"summary":null,"manifest_source":null,)"
       R"("available_update_count":0,"components":[],"warnings":[],"note":null})",
       std::nullopt},
      {"TimestampBeyondU64", FileLayout::text(R"({"checked_at_unix":18446744073709551616})"), true, empty,
       std::nullopt},
      {"WarningsKeepOnlyTexts", FileLayout::text(R"({"warnings":["a",1,null,{"w":"x"},"b"]})"), true,
       R"({"checked_at_unix":null,"status":null,"summary":null,"manifest_source":null,)"
       R"("available_update_count":0,"components":[],"warnings":["a","b"],"note":null})",
       std::nullopt},
      // No element is dropped; only a real `true` counts as available.
      {"ComponentsMixed",
       FileLayout::text(R"({"components":[)"
                        R"({"component":"hermes","current_version":"1.0","latest_version":"1.1","available":true,"integrity":"verified"},)"
                        R"({"component":"daemon","available":true},)"
                        R"({"component":"ui","available":"true"},)"
                        R"(42,)"
                        R"({"component":7,"current_version":1,"latest_version":null,"available":1,"integrity":["x"]}]})"),
       true,
       R"({"checked_at_unix":null,"status":null,"summary":null,"manifest_source":null,"available_update_count":2,"components":[)"
       R"({"component":"hermes","current_version":"1.0","latest_version":"1.1","available":true,"integrity":"verified"},)"
       R"({"component":"daemon","current_version":null,"latest_version":null,"available":true,"integrity":null},)"
       R"({"component":"ui","current_version":null,"latest_version":null,"available":false,"integrity":null},)"
       R"({"component":"unknown","current_version":null,"latest_version":null,"available":false,"integrity":null},)"
       R"({"component":"unknown","current_version":null,"latest_version":null,"available":false,"integrity":null}],)"
       R"("warnings":[],"note":null})",
       std::nullopt},
      // The file's own count is not trusted; it is recomputed.
      {"AvailableCountIsComputed",
       FileLayout::text(R"({"available_update_count":9,"components":[{"component":"a","available":false}]})"), true,
       R"({"checked_at_unix":null,"status":null,"summary":null,"manifest_source":null,"available_update_count":0,)"
       R"("components":[{"component":"a","current_version":null,"latest_version":null,"available":false,"integrity":null}],)"
       R"("warnings":[],"note":null})",
       std::nullopt},
  };
}

// Joining the fixture with the parameter interface gives each status case its own temporary root,
// so files from one case never reach another.
class UpdateSummaryStatusFile : public UpdateSummaryFiles, public ::testing::WithParamInterface<StatusCase> {};

// Lays out the file, collects once, then checks the path, presence, note and latest. The latest
// snapshot is compared as compact JSON, so a mismatch shows the whole record.
TEST_P(UpdateSummaryStatusFile, ReadsForgivingly) {
  const StatusCase& c = GetParam();
  c.file.apply(status_path);
  const TroubleshootingUpdateStatus status = collect_update_status(status_path);
  EXPECT_EQ(status.status_path, status_path.string());
  EXPECT_EQ(status.status_present, c.present);
  const Json j(status);
  // An empty latest serializes as JSON null, so a case with no expected snapshot compares against
  // the text "null".
  EXPECT_EQ(to_compact(j["latest"]), c.latest.value_or("null"));
  EXPECT_EQ(status.note, c.note);
}

// The lambda gives each instantiation its case name as a suffix, for example
// ReadsForgivingly/NotJson, so every name must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(UpdateSummary, UpdateSummaryStatusFile, ::testing::ValuesIn(status_cases()),
                         [](const auto& info) { return info.param.name; });

// The file's keys are out of record order and include size_bytes and schema, which are never read.
// The expected output has the record's fixed key order and drops those extras.
// available_update_count is 1 because only the first component has available true.
TEST_F(UpdateSummaryFiles, FullStatusFileKeepsKeyOrder) {
  // Keys in the file in another order than the record's, plus keys not read.
  write_file(status_path, R"({
    "warnings": ["Manifest is 3 days old."],
    "components": [
      {"integrity": "verified", "available": true, "latest_version": "0.9.1", "current_version": "0.9.0",
       "component": "hermes-agent", "size_bytes": 1024},
      {"component": "tovi-hermes-daemon", "current_version": "1.2.0", "latest_version": "1.2.0",
       "available": false, "integrity": "verified"}
    ],
    "note": "Checked over the cloud link.",
    "manifest_source": "https://updates.example.invalid/manifest.json",
    "summary": "1 update available.",
    "status": "update-available",
    "checked_at_unix": 1700000000,
    "schema": 3
  })");
  // The path is spliced in unescaped, which works only while the temporary path contains no
  // character that JSON would escape. note is null because the file parsed.
  const std::string expected =
      R"({"status_path":")" + status_path.string() +
      R"(","status_present":true,"latest":{"checked_at_unix":1700000000,"status":"update-available",)"
      R"("summary":"1 update available.","manifest_source":"https://updates.example.invalid/manifest.json",)"
      R"("available_update_count":1,"components":[)"
      R"({"component":"hermes-agent","current_version":"0.9.0","latest_version":"0.9.1","available":true,"integrity":"verified"},)"
      R"({"component":"tovi-hermes-daemon","current_version":"1.2.0","latest_version":"1.2.0","available":false,"integrity":"verified"}],)"
      R"("warnings":["Manifest is 3 days old."],"note":"Checked over the cloud link."},"note":null})";
  EXPECT_EQ(to_compact(Json(collect_update_status(status_path))), expected);
}

// This also fixes the top-level key order for the no-file case: path, present flag, a null latest,
// then the note.
TEST_F(UpdateSummaryFiles, MissingStatusFileKeepsKeyOrder) {
  EXPECT_EQ(to_compact(Json(collect_update_status(status_path))),
            R"({"status_path":")" + status_path.string() +
                R"(","status_present":false,"latest":null,"note":"Update status has not been written yet."})");
}

// Any non-object value, and even an empty object, gives the default component: name "unknown",
// null versions and integrity, available false.
TEST(UpdateSummaryComponent, AnyValueGivesARecord) {
  const Json values[] = {Json(42), Json(nullptr), Json("hermes"), Json::array({"component", "hermes"}),
                         Json::object()};
  for (const auto& value : values) {
    // The dumped input is streamed so a failure shows which value produced the wrong record.
    EXPECT_EQ(to_compact(Json(update_component_summary(value))),
              R"({"component":"unknown","current_version":null,"latest_version":null,"available":false,"integrity":null})")
        << value.dump();
  }
}

// ---------------------------------------------------------------------------
// Update history

std::string history_with(std::size_t count) {
  // Entries are written oldest first, and entry i is recorded at 1000+i. For example, count 3
  // gives 1001, 1002, 1003 in file order.
  Json entries = Json::array();
  for (std::size_t i = 1; i <= count; ++i) {
    entries.push_back({{"recorded_at_unix", 1000 + i}, {"action", "check"}});
  }
  return Json{{"entries", entries}}.dump();
}

// A missing timestamp becomes 0, so whole orderings can be compared as one vector.
std::vector<std::uint64_t> recorded_times(const std::vector<TroubleshootingUpdateHistoryEntry>& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) out.push_back(e.recorded_at_unix.value_or(0));
  return out;
}

struct HistoryFileCase {
  std::string name;
  FileLayout file;
  bool present;
  // A plain string here, since every case in this table expects a note.
  std::string note;
};

void PrintTo(const HistoryFileCase& c, std::ostream* os) { *os << c.name; }

// Each case yields no entries, either because the file cannot be used or because it has nothing
// under "entries". In NotJson the text is 12 characters long, so the parser reports end of input
// at column 13.
std::vector<HistoryFileCase> history_file_cases() {
  // One note covers every shape where "entries" is not an array, including a top-level array and
  // an explicit null.
  const std::string missing_entries = "Update history is missing its entries array.";
  return {
      {"Missing", FileLayout::missing(), false, "Update history has not been written yet."},
      {"DirectoryInItsPlace", FileLayout::directory(), true,
       "Unable to read update history: Is a directory (os error 21)"},
      {"NotJson", FileLayout::text("{\"entries\":["), true,
       "Update history is not valid JSON: parse error at line 1, column 13: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"TopLevelArray", FileLayout::text(R"([{"action":"apply"}])"), true, missing_entries},
      {"NoEntriesKey", FileLayout::text(R"({"history":[]})"), true, missing_entries},
      {"EntriesNotAnArray", FileLayout::text(R"({"entries":{"0":{"action":"apply"}}})"), true, missing_entries},
      {"EntriesNull", FileLayout::text(R"({"entries":null})"), true, missing_entries},
      {"EntriesEmpty", FileLayout::text(R"({"entries":[]})"), true, "Update history is empty."},
  };
}

class UpdateSummaryHistoryFile : public UpdateSummaryFiles, public ::testing::WithParamInterface<HistoryFileCase> {};

// collect_update_history is given the status path and derives the history path itself, which the
// first check confirms.
TEST_P(UpdateSummaryHistoryFile, WithoutEntriesGivesANote) {
  const HistoryFileCase& c = GetParam();
  c.file.apply(history_path);
  const TroubleshootingUpdateHistory history = collect_update_history(status_path);
  EXPECT_EQ(history.history_path, history_path.string());
  EXPECT_EQ(history.history_present, c.present);
  EXPECT_EQ(history.entry_count, 0u);
  EXPECT_FALSE(history.latest.has_value());
  EXPECT_TRUE(history.recent.empty());
  EXPECT_EQ(history.note, c.note);
}

INSTANTIATE_TEST_SUITE_P(UpdateSummary, UpdateSummaryHistoryFile, ::testing::ValuesIn(history_file_cases()),
                         [](const auto& info) { return info.param.name; });

// recent is newest first and capped at eight. Traced: 8 entries gives all of them, 9 drops 1001,
// and 20 keeps 1020 down to 1013. latest is the last entry in the file, here recorded at
// 1000+count.
TEST_F(UpdateSummaryFiles, HistoryRecentIsNewestFirstAndCapped) {
  struct Case {
    std::size_t count;
    std::vector<std::uint64_t> recent;
  };
  const Case cases[] = {
      {1, {1001}},
      {3, {1003, 1002, 1001}},
      {8, {1008, 1007, 1006, 1005, 1004, 1003, 1002, 1001}},
      {9, {1009, 1008, 1007, 1006, 1005, 1004, 1003, 1002}},
      {20, {1020, 1019, 1018, 1017, 1016, 1015, 1014, 1013}},
  };
  for (const auto& c : cases) {
    // The same file is rewritten for each count, and entry_count must match the new count, so
    // nothing from an earlier write may carry over.
    write_file(history_path, history_with(c.count));
    const TroubleshootingUpdateHistory history = collect_update_history(status_path);
    EXPECT_TRUE(history.history_present);
    EXPECT_EQ(history.entry_count, c.count);
    ASSERT_TRUE(history.latest.has_value()) << c.count;
    EXPECT_EQ(history.latest->recorded_at_unix, 1000 + c.count);
    EXPECT_EQ(recorded_times(history.recent), c.recent) << c.count;
    EXPECT_EQ(history.note, std::nullopt);
  }
}

// Entries that are not objects still count and show as records of defaults.
TEST_F(UpdateSummaryFiles, HistoryKeepsEntriesOfAnyShape) {
  // Three entries: an object, a string and null. recent reverses file order, so recent[0] is null,
  // recent[1] is "apply" and recent[2] is the object. latest is the null entry, which shows that
  // latest is chosen by position and not by the largest timestamp.
  write_file(history_path, R"({"entries":[{"recorded_at_unix":5,"state":"applied"},"apply",null]})");
  const TroubleshootingUpdateHistory history = collect_update_history(status_path);
  EXPECT_EQ(history.entry_count, 3u);
  EXPECT_EQ(to_compact(Json(*history.latest)), kEmptyEntry);
  ASSERT_EQ(history.recent.size(), 3u);
  EXPECT_EQ(to_compact(Json(history.recent[1])), kEmptyEntry);
  EXPECT_EQ(history.recent[2].recorded_at_unix, 5u);
  EXPECT_EQ(history.recent[2].state, "applied");
}

// The newer entry comes second in the file, with its keys in reverse record order plus an unread
// "extra". The top-level "version" is ignored as well.
TEST_F(UpdateSummaryFiles, FullHistoryFileKeepsKeyOrder) {
  write_file(history_path, R"({"version":1,"entries":[
    {"recorded_at_unix":1700000000,"action":"check","state":"up-to-date","available_update_count":0},
    {"note":"Applied after reboot.","rollback_performed":false,"warnings":["Slow mirror."],
     "unsupported_components":["firmware"],"applied_components":["hermes-agent"],
     "target_components":["hermes-agent","firmware"],"available_update_count":2,
     "trust_summary":"Signed by the release key.","signing_key_id":"release-2024",
     "manifest_trust":"signed","manifest_source":"cloud","summary":"1 of 2 updates applied.",
     "state":"partially-applied","action":"apply","recorded_at_unix":1700003600,"extra":true}
  ]})");
  const std::string newest =
      R"({"recorded_at_unix":1700003600,"action":"apply","state":"partially-applied",)"
      R"("summary":"1 of 2 updates applied.","manifest_source":"cloud","manifest_trust":"signed",)"
      R"("signing_key_id":"release-2024","trust_summary":"Signed by the release key.","available_update_count":2,)"
      R"("target_components":["hermes-agent","firmware"],"applied_components":["hermes-agent"],)"
      R"("unsupported_components":["firmware"],"warnings":["Slow mirror."],"rollback_performed":false,)"
      R"("note":"Applied after reboot."})";
  // The missing keys default to null or to empty lists, and the count defaults to 0.
  const std::string oldest =
      R"({"recorded_at_unix":1700000000,"action":"check","state":"up-to-date","summary":null,)"
      R"("manifest_source":null,"manifest_trust":null,"signing_key_id":null,"trust_summary":null,)"
      R"("available_update_count":0,"target_components":[],"applied_components":[],"unsupported_components":[],)"
      R"("warnings":[],"rollback_performed":null,"note":null})";
  // latest and recent[0] are the same entry, and recent runs newest then oldest.
  EXPECT_EQ(to_compact(Json(collect_update_history(status_path))),
            R"({"history_path":")" + history_path.string() + R"(","history_present":true,"entry_count":2,"latest":)" +
                newest + R"(,"recent":[)" + newest + "," + oldest + R"(],"note":null})");
}

// Each value reads as the fully defaulted entry. This includes the negative timestamp -3, the
// string "2" as a count, and lists given as a string, an object or null. 2.0 is also rejected even
// though it is whole, because it is not a JSON integer.
TEST(UpdateSummaryHistoryEntry, OddValuesReadAsDefaults) {
  struct Case {
    std::string name;
    Json value;
  };
  const Case cases[] = {
      {"number", Json(7)},
      {"text", Json("apply")},
      {"array", Json::array({1, 2})},
      {"every key of another type",
       Json::parse(R"({"recorded_at_unix":-3,"action":1,"state":true,"summary":{},"manifest_source":[],)"
                   R"("manifest_trust":null,"signing_key_id":5,"trust_summary":false,"available_update_count":"2",)"
                   R"("target_components":"hermes","applied_components":{"a":"b"},"unsupported_components":null,)"
                   R"("warnings":7,"rollback_performed":"yes","note":["n"]})")},
      {"fractional numbers", Json::parse(R"({"recorded_at_unix":1.5,"available_update_count":2.0})")},
  };
  for (const auto& c : cases) {
    // The case name is streamed so a failure says which input broke.
    EXPECT_EQ(to_compact(Json(update_history_entry_summary(c.value))), kEmptyEntry) << c.name;
  }
}

// Non-string items are dropped while order and duplicates stay: ["b",1,"a",null,"b"] gives b, a,
// b. A nested ["x"] is dropped rather than flattened.
TEST(UpdateSummaryHistoryEntry, ListsKeepOnlyTextsInOrder) {
  const auto entry = update_history_entry_summary(Json::parse(
      R"({"target_components":["b",1,"a",null,"b"],"applied_components":[["x"],"c"],"warnings":[false,"w"]})"));
  EXPECT_EQ(entry.target_components, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(entry.applied_components, (std::vector<std::string>{"c"}));
  EXPECT_TRUE(entry.unsupported_components.empty());
  EXPECT_EQ(entry.warnings, (std::vector<std::string>{"w"}));
}

// A status path without a directory falls back to the daemon's runtime directory.
TEST(UpdateSummaryPaths, DerivedBesideTheStatusFile) {
  // With a directory present, the history file is a sibling of the status file with only the file
  // name replaced.
  EXPECT_EQ(update_history_path_from_status_path("/srv/rt/update-status.json"), "/srv/rt/update-history.json");
  EXPECT_EQ(update_history_path_from_status_path("update-status.json"),
            "/var/lib/tovi-hermes/runtime/update-history.json");
  // The cloud bridge state and outbox paths use the same fallback directory as the history path.
  EXPECT_EQ(cloud_bridge_state_path_from_status_path("update-status.json"),
            "/var/lib/tovi-hermes/runtime/cloud-bridge-state.json");
  EXPECT_EQ(cloud_outbox_path_from_status_path("update-status.json"), "/var/lib/tovi-hermes/runtime/cloud-outbox.json");
}

}  // namespace
