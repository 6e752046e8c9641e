// The runtime health history summary: whatever the daemon left in its file
// (nothing, a directory, garbage, the wrong shape, values of the wrong type),
// the summary is whole and says in its note why it holds no snapshot.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "common/io_error.hpp"
#include "local_api/troubleshooting/runtime_health.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tovi::test;
using namespace tovi::api;
using tovi::common::errno_text;
using tovi::json::Json;
namespace fs = std::filesystem;

// For test input that must be valid JSON. It returns only the parsed root.
Json parse(std::string_view text) { return tovi::json::parse(text).value().root; }

// Compact serialisation, so whole summaries can be compared as exact strings.
std::string compact(const Json& j) { return tovi::json::to_compact(j); }

TEST(RuntimeHealthHistory, FilesWithoutSnapshotsGiveAWholeSummaryAndANote) {
  enum class Setup { Missing, Directory, Contents };
  struct Case {
    std::string name;
    Setup setup;
    std::string contents;
    bool present;
    std::string note;  // a note ending in ": " is checked as a prefix
  };
  // Only a missing file gives history_present false. An unreadable or malformed file still counts
  // as present. Parser failures share a prefix followed by the parser's own message. A wrong
  // top-level shape or a non-array snapshots value gives one shared note. An empty array gets a
  // note of its own.
  const std::vector<Case> cases{
      {"missing file", Setup::Missing, "", false, "Runtime health history has not been written yet."},
      {"unreadable (a directory)", Setup::Directory, "", true,
       "Unable to read runtime health history: " + errno_text(EISDIR)},
      {"not UTF-8", Setup::Contents, "{\"snapshots\":[\"\xff\"]}", true,
       "Unable to read runtime health history: stream did not contain valid UTF-8"},
      {"empty file", Setup::Contents, "", true, "Runtime health history is not valid JSON: "},
      {"not JSON", Setup::Contents, "snapshots: []", true, "Runtime health history is not valid JSON: "},
      {"truncated JSON", Setup::Contents, R"({"snapshots":[{"overall":"ok"})", true,
       "Runtime health history is not valid JSON: "},
      {"array at top level", Setup::Contents, "[{\"overall\":\"ok\"}]", true,
       "Runtime health history is missing its snapshots array."},
      {"no snapshots key", Setup::Contents, R"({"history":[]})", true,
       "Runtime health history is missing its snapshots array."},
      {"snapshots is an object", Setup::Contents, R"({"snapshots":{"0":{}}})", true,
       "Runtime health history is missing its snapshots array."},
      {"snapshots is null", Setup::Contents, R"({"snapshots":null})", true,
       "Runtime health history is missing its snapshots array."},
      {"empty array", Setup::Contents, R"({"snapshots":[]})", true, "Runtime health history is empty."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh temporary directory per case, so no file from an earlier case survives.
    TempDir dir;
    const fs::path path = dir / "runtime" / "health-history.json";
    fs::create_directories(path.parent_path());
    // A directory at the file's path makes the read fail with EISDIR, whose system text ends the
    // expected note.
    if (c.setup == Setup::Directory) fs::create_directories(path);
    if (c.setup == Setup::Contents) write_file(path, c.contents);

    const TroubleshootingRuntimeHealth h = collect_runtime_health_history(path);
    EXPECT_EQ(h.history_path, path.string());
    EXPECT_EQ(h.history_present, c.present);
    EXPECT_EQ(h.snapshot_count, 0u);
    EXPECT_FALSE(h.latest.has_value());
    EXPECT_TRUE(h.recent.empty());
    ASSERT_TRUE(h.note.has_value());
    // For a prefix note, the assertion also checks that text follows the prefix, so the parser's
    // message was appended.
    if (c.note.ends_with(": ")) {
      EXPECT_TRUE(h.note->starts_with(c.note)) << *h.note;
      EXPECT_GT(h.note->size(), c.note.size()) << "the parser's message is missing";
    } else {
      EXPECT_EQ(*h.note, c.note);
    }

    // Serialisation keeps field order and writes absent values as null and empty lists as [], even
    // when no snapshot was read.
    const Json j(h);
    EXPECT_EQ(compact(j), R"({"history_path":)" + Json(path.string()).dump() + R"(,"history_present":)" +
                              (c.present ? "true" : "false") + R"(,"snapshot_count":0,"latest":null,"recent":[],"note":)" +
                              Json(*h.note).dump() + "}");
  }
}

// Twelve snapshots stamped 1001 to 1012. latest is the last in the file (1012), and recent holds
// the last eight reversed: 1012 down to 1005.
TEST(RuntimeHealthHistory, LatestIsTheLastSnapshotAndRecentTheLastEightNewestFirst) {
  TempDir dir;
  const fs::path path = dir / "health-history.json";
  Json snapshots = Json::array();
  for (int i = 1; i <= 12; ++i) snapshots.push_back({{"generated_at_unix", 1000 + i}, {"overall", "ok"}});
  // Keys of the daemon's own that are not read are no obstacle.
  write_file(path, Json{{"version", 3}, {"snapshots", snapshots}}.dump(2));

  const TroubleshootingRuntimeHealth h = collect_runtime_health_history(path);
  EXPECT_TRUE(h.history_present);
  EXPECT_EQ(h.snapshot_count, 12u);
  EXPECT_FALSE(h.note.has_value());
  ASSERT_TRUE(h.latest.has_value());
  EXPECT_EQ(h.latest->generated_at_unix, 1012u);
  ASSERT_EQ(h.recent.size(), 8u);
  for (std::size_t i = 0; i < h.recent.size(); ++i) EXPECT_EQ(h.recent[i].generated_at_unix, 1012 - i);

  // With fewer than eight snapshots, recent holds all of them, newest first: 8 then 7.
  write_file(path, R"({"snapshots":[{"generated_at_unix":7},{"generated_at_unix":8}]})");
  const TroubleshootingRuntimeHealth two = collect_runtime_health_history(path);
  EXPECT_EQ(two.snapshot_count, 2u);
  ASSERT_EQ(two.recent.size(), 2u);
  EXPECT_EQ(two.recent[0].generated_at_unix, 8u);
  EXPECT_EQ(two.recent[1].generated_at_unix, 7u);
  EXPECT_FALSE(two.note.has_value());
}

// Nested groups are flattened into prefixed fields, and reachability.ok becomes network_reachable.
// Output order follows the summary's fields, not the input: hermes_version comes before
// install_success.
TEST(RuntimeHealthSnapshot, FullSnapshotIsCopiedAsItIsInKeyOrder) {
  const Json snapshot = parse(R"({
    "generated_at_unix": 1714557600,
    "overall": "degraded",
    "bootstrap": {"state_present": true, "setup_complete": false, "provisioning": "phase-3"},
    "network": {
      "default_route_interface": "wlan0", "link_state": "up", "probe_target": "1.1.1.1",
      "reachability": {"ok": false, "detail": "timeout"},
      "warnings": ["weak signal"]
    },
    "runtime_artifacts": {
      "phase3_state_present": true, "install_success": true, "verification_success": false,
      "provider_validation_success": true, "gateway_validation_success": false,
      "hermes_version": "0.9.1", "provider_kind": "open-ai-compatible", "warnings": ["token expired soon"]
    },
    "services": [{"unit": "nginx.service", "label": "Nginx", "required": true, "active_state": "active",
                  "enabled_state": "enabled", "ok": true, "detail": "running"}],
    "resources": {"warnings": ["disk 91% full"]},
    "remediation_hints": ["Restart the gateway."]
  })");

  EXPECT_EQ(compact(Json(runtime_health_snapshot_summary(snapshot))),
            R"({"generated_at_unix":1714557600,"overall":"degraded","bootstrap_state_present":true,)"
            R"("setup_complete":false,"provisioning":"phase-3","network_default_route_interface":"wlan0",)"
            R"("network_link_state":"up","network_probe_target":"1.1.1.1","network_reachable":false,)"
            R"("network_detail":"timeout","network_warnings":["weak signal"],"phase3_state_present":true,)"
            R"("hermes_version":"0.9.1","install_success":true,"verification_success":false,)"
            R"("provider_kind":"open-ai-compatible","provider_validation_success":true,)"
            R"("gateway_validation_success":false,"runtime_artifact_warnings":["token expired soon"],)"
            R"("services":[{"unit":"nginx.service","label":"Nginx","required":true,"active_state":"active",)"
            R"("enabled_state":"enabled","ok":true,"detail":"running"}],"resource_warnings":["disk 91% full"],)"
            R"("remediation_hints":["Restart the gateway."]})");
}

TEST(RuntimeHealthSnapshot, ValuesOfTheWrongTypeReadAsAbsent) {
  // The summary when nothing usable was read: every scalar is null and every list is empty.
  constexpr std::string_view kEmpty =
      R"({"generated_at_unix":null,"overall":null,"bootstrap_state_present":null,"setup_complete":null,)"
      R"("provisioning":null,"network_default_route_interface":null,"network_link_state":null,)"
      R"("network_probe_target":null,"network_reachable":null,"network_detail":null,"network_warnings":[],)"
      R"("phase3_state_present":null,"hermes_version":null,"install_success":null,"verification_success":null,)"
      R"("provider_kind":null,"provider_validation_success":null,"gateway_validation_success":null,)"
      R"("runtime_artifact_warnings":[],"services":[],"resource_warnings":[],"remediation_hints":[]})";
  // These inputs cover non-object roots, wrong types at every nesting level, a number given as a
  // string, a fraction, a negative number, and 2^64, which is one past the largest uint64. Each
  // must yield the empty summary.
  for (std::string_view text :
       {"{}", "5", "null", "[]", R"("snapshot")",
        R"({"generated_at_unix":-5,"overall":1,"bootstrap":"yes","network":[],"runtime_artifacts":null,)"
        R"("services":{"unit":"x","label":"y"},"resources":{"warnings":"full"},"remediation_hints":"restart"})",
        R"({"generated_at_unix":1.5,"bootstrap":{"state_present":"true","setup_complete":1,"provisioning":false},)"
        R"("network":{"reachability":"ok","warnings":null},"runtime_artifacts":{"install_success":"yes","hermes_version":2}})",
        R"({"generated_at_unix":"12","network":{"reachability":{"ok":1,"detail":["x"]}}})",
        R"({"generated_at_unix":18446744073709551616})"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(compact(Json(runtime_health_snapshot_summary(parse(text)))), kEmpty);
  }

  // generated_at_unix accepts only whole numbers from 0 to UINT64_MAX. -0 reads as 0, while -1 and
  // 2.0 read as absent.
  for (const auto& [text, expected] : std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
           {"0", 0u}, {"-0", 0u}, {"18446744073709551615", UINT64_MAX}, {"-1", std::nullopt}, {"2.0", std::nullopt}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(runtime_health_snapshot_summary(parse(R"({"generated_at_unix":)" + text + "}")).generated_at_unix, expected);
  }
}

// Lists keep only string entries, empty strings included, and drop numbers, nulls, arrays and
// objects. A service needs a string unit and a string label to be kept.
TEST(RuntimeHealthSnapshot, TextListsKeepOnlyTextAndServicesNeedUnitAndLabel) {
  const Json snapshot = parse(R"({
    "network": {"warnings": ["a", 1, null, "b", ["c"], ""]},
    "remediation_hints": [{"text": "x"}, "reboot"],
    "services": [
      {"unit": "nginx.service"},
      {"label": "Nginx"},
      {"unit": 5, "label": "Five"},
      "nginx.service",
      {"unit": "a.service", "label": "A", "ok": "true", "required": 1, "active_state": 3,
       "enabled_state": null, "detail": false},
      {"unit": "b.service", "label": "B", "ok": true, "required": true, "active_state": "failed",
       "enabled_state": "disabled", "detail": "exit 1"}
    ]
  })");
  const auto s = runtime_health_snapshot_summary(snapshot);
  EXPECT_EQ(s.network_warnings, (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(s.remediation_hints, (std::vector<std::string>{"reboot"}));
  // Fields are in order unit, label, required, active_state, enabled_state, ok, detail.
  // Wrong-typed values in a kept service fall back to false, "unknown" or "". So "true" and 1 both
  // read as false.
  EXPECT_EQ(s.services, (std::vector<TroubleshootingRuntimeServiceHealth>{
                            {"a.service", "A", false, "unknown", "unknown", false, ""},
                            {"b.service", "B", true, "failed", "disabled", true, "exit 1"}}));
}

}  // namespace
