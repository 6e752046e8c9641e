// The troubleshooting view and its downloadable export: everything the page
// shows in one answer, the export's file name and layout, a device summary
// that leaves out what identifies the owner's network and hardware, and the
// eighteen unit queries kept off the threads that serve HTTP.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "local_api/install/progress.hpp"
#include "local_api/troubleshooting/service_health.hpp"
#include "support/fake_system_tools.hpp"
#include "support/log_capture.hpp"
#include "support/test_server.hpp"

namespace {

using namespace tovi::test;
using namespace tovi::api;
using tovi::json::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The two endpoints under test. The diagnostics answer is compact JSON for the page. The export is
// the same data plus a device summary, sent pretty-printed with an attachment header.
constexpr std::string_view kDiagnosticsPath = "/api/v1/troubleshooting/diagnostics";
constexpr std::string_view kExportPath = "/api/v1/troubleshooting/export";

// Wraps the path in single quotes so the fake's shell script treats a temporary root containing
// spaces as one word. Each embedded quote becomes '\'' (close, escaped quote, reopen), so a'b
// turns into 'a'\''b'.
std::string shell_quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The real server with systemctl and journalctl replaced by fakes.
struct DiagnosticsServer {
  // The recovery hook dereferences the two fakes, so it relies on before_start having already
  // emplaced them in the server's bin directory. Both lambdas capture this while the object is
  // still being built.
  explicit DiagnosticsServer(unsigned threads = 2, std::optional<std::string> setup_token = std::nullopt)
      : server({.setup_token = std::move(setup_token),
                .threads = threads,
                .recovery =
                    [this](RecoveryConfig& r) {
                      r.systemctl_program = systemctl->path().string();
                      r.journalctl_program = journalctl->path().string();
                    },
                .before_start =
                    [this](const TestServer& s) {
                      systemctl.emplace(s.bin_dir());
                      journalctl.emplace(s.bin_dir());
                    }}) {}

  // runtime_dir is the parent of update_status_path. The tests expect update-history.json,
  // cloud-bridge-state.json and cloud-outbox.json to sit beside that file.
  const RecoveryConfig& config() const { return server.service().recovery(); }
  fs::path runtime_dir() const { return config().update_status_path.parent_path(); }
  // Writes the name followed by a newline, as a hostname file holds it. The expected export names
  // show that the newline is not carried into the file name.
  void set_hostname(std::string_view name) const { write_file(config().hostname_path, std::string(name) + "\n"); }

  // Declared before server, so these optionals exist, still empty, when server's constructor runs
  // and the hooks emplace into them.
  std::optional<FakeSystemctl> systemctl;
  std::optional<FakeJournalctl> journalctl;
  TestServer server;
};

// "attachment; filename=\"NAME\"" -> NAME, or "" when the header has another form.
std::string attachment_name(const ClientResponse& r) {
  const std::string value = r.header("content-disposition").value_or("");
  const std::string prefix = "attachment; filename=\"";
  // Any other header form yields "", which fails the ends_with(".json") check in the secrets test.
  // Otherwise the text between the prefix and the final quote is returned, so `attachment;
  // filename="x.json"` gives x.json.
  if (!value.starts_with(prefix) || !value.ends_with("\"")) return "";
  return value.substr(prefix.size(), value.size() - prefix.size() - 1);
}

// Keys are collected in the order items() yields them, and the tests compare against an ordered
// list, so section order matters as well as section names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Only nginx is set active, enabled and logged, and none of the runtime files exist. Every other
// unit and every file-backed section must fall back to its empty form.
TEST(TroubleshootingDiagnostics, DeviceWithoutRuntimeFiles) {
  DiagnosticsServer d;
  d.systemctl->set_active("nginx.service", true).set_enabled("nginx.service", true);
  // The blank middle line is expected to disappear, and the line carrying a token is expected as
  // "<redacted>" (see the expected recent_logs below).
  d.journalctl->set_lines("nginx.service", {"2025-01-01T10:00:00+0000 pi nginx[812]: started", "",
                                            "2025-01-01T10:00:01+0000 pi nginx[812]: using token abc"});

  // The two clock readings bracket the request, so generated_at_unix must fall between them.
  const auto before = tovi::common::now_unix_seconds();
  const auto r = d.server.client().get(kDiagnosticsPath);
  const auto after = tovi::common::now_unix_seconds();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  Json body = Json::parse(r.body);
  // Re-serialising the parsed body must reproduce it byte for byte, which rules out any
  // indentation or spacing in the diagnostics answer.
  EXPECT_EQ(r.body, body.dump()) << "not compact";
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"generated_at_unix", "services", "runtime_health",
                                                     "install_checkpoints", "update_status", "update_history",
                                                     "cloud_bridge"}));
  const auto generated = body["generated_at_unix"].get<std::uint64_t>();
  EXPECT_GE(generated, before);
  EXPECT_LE(generated, after);

  // There is one row per entry of kTroubleshootingServices, in the same order, so rows are
  // compared by index.
  ASSERT_EQ(body["services"].size(), kTroubleshootingServices.size());
  for (std::size_t i = 0; i < kTroubleshootingServices.size(); ++i) {
    const auto& row = kTroubleshootingServices[i];
    const bool nginx = row.unit == "nginx.service";
    Json expected = Json::object();
    expected["unit"] = row.unit;
    expected["label"] = row.label;
    expected["active_state"] = nginx ? "active" : "inactive";
    expected["enabled_state"] = nginx ? "enabled" : "disabled";
    expected["restart_supported"] = true;
    expected["recent_logs"] = nginx ? Json::array({"2025-01-01T10:00:00+0000 pi nginx[812]: started", "<redacted>"})
                                    : Json::array();
    // A unit with logs gets its restart_note alone. A unit without logs gets the restart_note plus
    // a sentence naming the unit.
    expected["note"] = nginx ? std::string(row.restart_note)
                             : std::string(row.restart_note) + " No recent logs available for " +
                                   std::string(row.unit) + ".";
    EXPECT_EQ(body["services"][i].dump(), expected.dump());
  }

  // Encodes the path as a JSON string, so any escaping in a temporary path matches what the server
  // writes.
  const auto path_text = [](const fs::path& p) { return Json(p.string()).dump(); };
  // Each section is present with null or empty values and a note, rather than left out, when its
  // file has not been written.
  EXPECT_EQ(body["runtime_health"].dump(),
            R"({"history_path":)" + path_text(d.config().health_history_path) +
                R"(,"history_present":false,"snapshot_count":0,"latest":null,"recent":[],)"
                R"("note":"Runtime health history has not been written yet."})");
  EXPECT_EQ(body["install_checkpoints"].dump(),
            R"({"checkpoints":[],)"
            R"("note":"No staged setup draft is present, so Phase 3 checkpoint status is unavailable."})");
  EXPECT_EQ(body["update_status"].dump(),
            R"({"status_path":)" + path_text(d.config().update_status_path) +
                R"(,"status_present":false,"latest":null,"note":"Update status has not been written yet."})");
  EXPECT_EQ(body["update_history"].dump(),
            R"({"history_path":)" + path_text(d.runtime_dir() / "update-history.json") +
                R"(,"history_present":false,"entry_count":0,"latest":null,"recent":[],)"
                R"("note":"Update history has not been written yet."})");
  // cloud_bridge reads two files and so carries a notes array with one sentence for the state file
  // and one for the outbox.
  EXPECT_EQ(body["cloud_bridge"].dump(),
            R"({"state_path":)" + path_text(d.runtime_dir() / "cloud-bridge-state.json") +
                R"(,"state_present":false,"device_id":null,"device_name":null,"claim_state":null,)"
                R"("registered_at_unix":null,"last_registration_attempt_unix":null,)"
                R"("last_telemetry_attempt_unix":null,"last_telemetry_accepted_unix":null,"last_error":null,)"
                R"("outbox_path":)" +
                path_text(d.runtime_dir() / "cloud-outbox.json") +
                R"(,"outbox_present":false,"pending_entry_count":0,"pending_kinds":[],)"
                R"("oldest_queued_at_unix":null,"newest_queued_at_unix":null,"retrying_entry_count":0,)"
                R"("oldest_retry_not_before_unix":null,"newest_retry_not_before_unix":null,)"
                R"("notes":["Cloud bridge state has not been written yet.",)"
                R"("Cloud replay outbox has not been written yet."]})");
}

// Proves that both endpoints ask systemctl off the request threads: a unit that hangs must not
// delay /healthz.
TEST(TroubleshootingDiagnostics, OneSlowUnitHoldsNoRequestThread) {
  // One serving thread: if either answer were computed on it, /healthz
  // would wait for the slow unit too.
  DiagnosticsServer d(1);
  const fs::path release = d.server.root() / "release-slow-unit";
  // Leaves a mark once it has stopped waiting, so the test can tell whether
  // /healthz answered while the unit was still being asked.
  const fs::path finished = d.server.root() / "slow-unit-finished";
  // $1 is the subcommand, so $2 is the unit. For avahi-daemon the script polls for the release
  // file every 0.05 s, up to 400 times (about 20 s). It then creates the finished mark and reports
  // active. Every other unit reports inactive with exit code 3.
  d.systemctl->program().script(
      "is-active", "if [ \"$2\" = avahi-daemon.service ]; then\n"
                   "  i=0; while [ ! -e " + shell_quoted(release) +
                       " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
                       "  : > " + shell_quoted(finished) + "\n"
                       "  echo active; exit 0\nfi\necho inactive; exit 3\n");
  // Its destructor creates the release file, so an ASSERT that leaves the loop early still frees a
  // script that is waiting.
  struct Released {
    fs::path file;
    ~Released() { write_file(file, ""); }
  } released{release};

  // Both endpoints run the same scenario. The two marker files are removed first so the previous
  // round's files do not count.
  for (const std::string_view path : {kDiagnosticsPath, kExportPath}) {
    SCOPED_TRACE(path);
    fs::remove(release);
    fs::remove(finished);
    // Only calls made after this count are inspected, so the avahi call from the first round does
    // not satisfy the second.
    const auto slow_calls_before = d.systemctl->calls_with("is-active").size();
    HttpClient slow = d.server.client();
    // The request is sent raw and its answer is read only later, which keeps it in flight while
    // /healthz is asked.
    slow.send_raw("GET " + std::string(path) + " HTTP/1.1\r\nhost: " + slow.host() + "\r\n\r\n");

    // Waits up to 10 s for a call whose arguments are exactly is-active and avahi-daemon.service,
    // meaning the slow query has begun.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    const auto avahi_asked = [&] {
      const auto calls = d.systemctl->calls_with("is-active");
      for (std::size_t i = slow_calls_before; i < calls.size(); ++i) {
        if (calls[i].size() == 2 && calls[i][1] == "avahi-daemon.service") return true;
      }
      return false;
    };
    while (!avahi_asked() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(avahi_asked());

    // /healthz must answer 204 while the slow unit is still held.
    EXPECT_EQ(d.server.client().get("/healthz").status, 204);
    // If the finished mark exists, the health answer came only after the slow unit let go.
    EXPECT_FALSE(fs::exists(finished)) << "/healthz waited for the slow unit";

    // Releasing the script lets the held request complete. Its avahi row, sixth in the list, then
    // shows the script's "active".
    write_file(release, "");
    const auto r = slow.read_response();
    ASSERT_EQ(r.status, 200) << r.body;
    const Json body = Json::parse(r.body);
    EXPECT_EQ(body["services"][5]["unit"], "avahi-daemon.service");
    EXPECT_EQ(body["services"][5]["active_state"], "active");
  }
}

TEST(TroubleshootingExport, FileNameFollowsTheHostName) {
  struct Case {
    std::optional<std::string> hostname;
    std::string name;
  };
  // Characters outside letters, digits and hyphens become hyphens, so my_host.lan gives
  // my-host-lan. A missing hostname file falls back to "tovi". A multi-byte character collapses
  // into a single hyphen rather than one hyphen per byte.
  const Case cases[] = {
      {"my_host.lan", "my-host-lan"},
      {std::nullopt, "tovi"},
      {"Pi-K\xC3\xBC" "che", "Pi-K-che"},            // two bytes, one hyphen
      {"pi\xF0\x9F\x8D\x93" "berry", "pi-berry"},     // four bytes, one hyphen
      {"a b\xE2\x80\x94" "c", "a-b-c"},              // three bytes, one hyphen
  };
  // One server serves every case, so the name must be read from the hostname file on each request,
  // not cached.
  DiagnosticsServer d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hostname) {
      d.set_hostname(*c.hostname);
    } else {
      fs::remove(d.config().hostname_path);
    }
    const auto r = d.server.client().get(kExportPath);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    const auto generated = Json::parse(r.body)["generated_at_unix"].get<std::uint64_t>();
    // The file name is the sanitised host, then -diagnostics-, then the generated_at_unix of the
    // same body, then .json. For example pi-lab gives pi-lab-diagnostics-1700000000.json.
    EXPECT_EQ(r.header("content-disposition"),
              "attachment; filename=\"" + c.name + "-diagnostics-" + std::to_string(generated) + ".json\"");
  }
}

TEST(TroubleshootingExport, PrettyBundleWithTheDiagnosticsOfTheSameRequest) {
  DiagnosticsServer d;
  d.set_hostname("pi-lab");
  // This is the unit at index 3 of the services list, checked as active at the end of the test.
  d.systemctl->set_active("tovi-hermes-gateway.service", true);
  write_file(d.config().health_history_path,
             R"({"snapshots":[{"generated_at_unix":1700000100,"overall":"degraded","services":[]}]})");
  write_file(d.config().update_status_path, R"({"status":"current","components":[]})");

  const auto r = d.server.client().get(kExportPath);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json bundle = Json::parse(r.body);
  // Equality with dump(2) requires two-space indentation and no trailing newline after the closing
  // brace.
  EXPECT_EQ(r.body, bundle.dump(2)) << "not two-space pretty JSON, or a trailing newline";
  // The export holds the diagnostics sections with device inserted right after generated_at_unix.
  EXPECT_EQ(keys_of(bundle), (std::vector<std::string>{"generated_at_unix", "device", "services", "runtime_health",
                                                       "install_checkpoints", "update_status", "update_history",
                                                       "cloud_bridge"}));
  const auto generated = bundle["generated_at_unix"].get<std::uint64_t>();
  EXPECT_EQ(attachment_name(r), "pi-lab-diagnostics-" + std::to_string(generated) + ".json");

  // Nothing changed in between, so a separate diagnostics answer shows the same.
  Json diagnostics = Json::parse(d.server.client().get(kDiagnosticsPath).body);
  // The timestamps may differ between the two requests and only the export has device. Once those
  // are removed, the remaining sections must match the separate diagnostics answer byte for byte.
  Json rest = bundle;
  rest.erase("device");
  rest.erase("generated_at_unix");
  diagnostics.erase("generated_at_unix");
  EXPECT_EQ(rest.dump(), diagnostics.dump());
  EXPECT_EQ(rest["runtime_health"]["latest"]["overall"], "degraded");
  EXPECT_EQ(rest["update_status"]["latest"]["status"], "current");
  EXPECT_EQ(rest["services"][3]["active_state"], "active");
}

// Identifying values placed in the bootstrap state. None may appear anywhere in the export body.
constexpr std::string_view kSsid = "Hollyhock-Lane-5G";
constexpr std::string_view kSerial = "10000000cafe4242";
constexpr std::string_view kMac = "dc:a6:32:0b:7e:19";
constexpr std::string_view kIdentityHost = "tovi-ident-9f31";
constexpr std::string_view kCreatedAt = "1699000011";
constexpr std::string_view kUpdatedAt = "1699000022";

// last_error_json is inserted as raw JSON, so callers pass either a quoted string or the literal
// null.
std::string state_with_wifi_error(const std::string& last_error_json) {
  return R"({"version":1,"device":{"hostname":")" + std::string(kIdentityHost) +
         R"(","hardware_model":"Raspberry Pi 5","serial_number":")" + std::string(kSerial) +
         R"(","primary_mac":")" + std::string(kMac) + R"(","supported":true},"provisioning":"connected",)"
         R"("wifi":{"ssid":")" + std::string(kSsid) +
         R"(","hidden":true,"country":"DE","ip_address":"192.168.4.23","last_error":)" + last_error_json +
         R"(},"setup_complete":true,"created_at_unix":)" + std::string(kCreatedAt) +
         R"(,"updated_at_unix":)" + std::string(kUpdatedAt) + "}";
}

TEST(TroubleshootingExport, DeviceSnapshotLeavesOutIdentifyingValuesAndRedactsWifiErrors) {
  DiagnosticsServer d;
  d.set_hostname("pi-lab");
  struct Case {
    std::string last_error_json;
    Json shown;
    std::string hidden;  // must not appear anywhere
  };
  // An error that mentions a pre-shared key or a password is replaced with "<redacted>". Plain
  // errors pass through unchanged, and null stays null. The hidden text must be absent from both
  // the body and the server's log output.
  const Case cases[] = {
      {R"("4-way handshake failed: wrong PSK hunter2-Zq")", "<redacted>", "hunter2-Zq"},
      {R"("Password rejected by access point")", "<redacted>", "rejected by access point"},
      {R"("association timed out")", "association timed out", ""},
      {"null", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_error_json);
    write_file(d.server.state_path(), state_with_wifi_error(c.last_error_json));
    // A fresh capture per case, so only this request's log output is searched.
    LogCapture logs;
    const auto r = d.server.client().get(kExportPath);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json device = Json::parse(r.body)["device"];

    Json expected = Json::object();
    expected["bootstrap_state_present"] = true;
    expected["local_hostname"] = "pi-lab";
    expected["hardware_model"] = "Raspberry Pi 5";
    expected["supported"] = true;
    expected["provisioning"] = "connected";
    expected["wifi_ssid_present"] = true;
    expected["wifi_hidden"] = true;
    expected["wifi_country"] = "DE";
    expected["wifi_ip_address"] = "192.168.4.23";
    expected["wifi_last_error"] = c.shown;
    expected["setup_complete"] = true;
    expected["staged_draft_present"] = false;
    // install_progress must equal what the install progress endpoint answers at the same moment.
    expected["install_progress"] = Json::parse(d.server.client().get("/api/v1/install/progress").body);
    expected["setup_token_required"] = false;
    EXPECT_EQ(device.dump(), expected.dump());

    // The SSID is reported only as wifi_ssid_present. Serial number, MAC address, identity
    // hostname and the state timestamps are left out entirely.
    for (const std::string_view value : {kSsid, kSerial, kMac, kIdentityHost, kCreatedAt, kUpdatedAt}) {
      EXPECT_FALSE(r.body.contains(value)) << value;
    }
    // Skipped when empty, because std::string::contains("") is always true.
    if (!c.hidden.empty()) {
      EXPECT_FALSE(r.body.contains(c.hidden));
      EXPECT_FALSE(logs.text().contains(c.hidden));
    }
  }
}

// Secrets are planted in four places: the staged draft, the setup token, the gateway's journal
// lines and the cloud bridge error. None may reach the export body or the server's logs.
TEST(TroubleshootingExport, CarriesNoSecretFromTheDraftTheTokenOrTheLogs) {
  constexpr std::string_view kSetupToken = "setup-tok-5fJq2";
  constexpr std::string_view kBotToken = "7001:AAqv9f3aQxLm";
  constexpr std::string_view kApiKey = "sk-live-8HrTq3";
  constexpr std::string_view kMailPassword = "mail-pw-Vb6Lk";
  DiagnosticsServer d(2, std::string(kSetupToken));
  const std::string draft = R"({"device_name":"pi","timezone":"Europe/Berlin","gateways":[
      {"id":"tg","kind":"telegram","enabled":true,"settings":{"chat_id":"42"},
       "secrets":{"bot_token":")" + std::string(kBotToken) + R"("}},
      {"id":"mail","kind":"email","enabled":true,
       "settings":{"address":"pi@example.com","imap_host":"imap.example.com","smtp_host":"smtp.example.com"},
       "secrets":{"password":")" + std::string(kMailPassword) + R"("}}],
    "llm_provider":{"kind":"open-ai","settings":{"model":"gpt-4o"},"secrets":{"api_key":")" +
                          std::string(kApiKey) + R"("}}})";
  // Staging the draft needs the setup token in the write headers.
  const auto put = d.server.client().send_json("PUT", "/api/v1/setup/draft", draft,
                                               write_headers(std::string(kSetupToken)));
  ASSERT_EQ(put.status, 200) << put.body;
  d.journalctl->set_lines("tovi-hermes-gateway.service",
                          {"gateway: telegram bot token " + std::string(kBotToken) + " accepted",
                           "provider: api_key=" + std::string(kApiKey)});
  // The cloud bridge last_error carries the mail password, so the bridge section must not copy it
  // into the export unchanged.
  write_file(d.runtime_dir() / "cloud-bridge-state.json",
             R"({"last_error":"smtp password )" + std::string(kMailPassword) + R"( refused"})");

  LogCapture logs;
  const auto r = d.server.client().get(kExportPath);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_TRUE(attachment_name(r).ends_with(".json")) << r.header("content-disposition").value_or("");
  for (const std::string_view secret : {kSetupToken, kBotToken, kApiKey, kMailPassword}) {
    EXPECT_FALSE(r.body.contains(secret)) << secret;
    EXPECT_FALSE(logs.text().contains(secret)) << secret;
  }
  const Json bundle = Json::parse(r.body);
  // Both values are reported only as booleans: a draft is staged and a setup token is required.
  EXPECT_TRUE(bundle["device"]["staged_draft_present"].get<bool>());
  EXPECT_TRUE(bundle["device"]["setup_token_required"].get<bool>());
}

TEST(TroubleshootingExport, DeviceSummaryFollowsTheDeviceStatus) {
  DiagnosticsServer d;
  d.set_hostname("pi-lab");

  // No bootstrap state: every value taken from it is null.
  auto device = Json::parse(d.server.client().get(kExportPath).body)["device"];
  EXPECT_EQ(device["bootstrap_state_present"], false);
  EXPECT_EQ(device["wifi_ssid_present"], false);
  for (const char* key : {"hardware_model", "supported", "provisioning", "wifi_hidden", "wifi_country",
                          "wifi_ip_address", "wifi_last_error", "setup_complete"}) {
    EXPECT_TRUE(device[key].is_null()) << key;
  }

  // Completed setup is reported as not complete while a run is going on.
  write_file(d.server.state_path(), state_with_wifi_error("null"));
  d.server.service().set_install_progress({InstallState::Running, "apply-config", "working", 1});
  device = Json::parse(d.server.client().get(kExportPath).body)["device"];
  EXPECT_EQ(device["setup_complete"], false);
  EXPECT_EQ(device["install_progress"]["state"], "running");
}

TEST(TroubleshootingExport, BrokenBootstrapStateFailsLikeTheDeviceStatus) {
  DiagnosticsServer d;
  // The two bodies fail in different ways: one is valid JSON lacking required fields, the other is
  // unparsable.
  for (const std::string_view state : {std::string_view("{\"version\":1}"), std::string_view("{not json")}) {
    SCOPED_TRACE(state);
    write_file(d.server.state_path(), state);
    const auto status = d.server.client().get("/api/v1/device/status");
    const auto r = d.server.client().get(kExportPath);
    // The export returns the same 500 status and body as device status. It sends no
    // content-disposition, so the error is never offered as a download.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.status, status.status);
    EXPECT_EQ(r.body, status.body);
    EXPECT_FALSE(r.header("content-disposition").has_value());
  }
}

}  // namespace
