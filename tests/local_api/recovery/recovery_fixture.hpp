#pragma once

// The real server with the service manager and the network tools replaced by
// fakes under the test's root. The fake BLE onboarding service writes a new
// bootstrap state file shortly after it is started, as the real one does.
// Any verb of systemctl can be held until the test lets it go, so that an
// action stays "running" for as long as a test needs it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "local_api/recovery/runners.hpp"
#include "support/fake_system_tools.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace tovi::test {

using namespace std::chrono_literals;

inline constexpr std::string_view kClearStagedConfigPath = "/api/v1/recovery/clear-staged-config";
inline constexpr std::string_view kRuntimeCleanupPath = "/api/v1/recovery/runtime-cleanup";
inline constexpr std::string_view kFactoryResetPath = "/api/v1/recovery/factory-reset";
inline constexpr std::string_view kProgressPath = "/api/v1/install/progress";
inline constexpr std::string_view kUnavailableBody =
    R"({"error":"recovery actions are unavailable while local setup orchestration is running"})";
// Not the default name, so a unit name written into the code shows.
inline constexpr std::string_view kBleUnit = "tovi-hermes-ble-test.service";
inline constexpr std::string_view kGatewayUnit = "tovi-hermes-gateway.service";
inline constexpr std::string_view kDaemonUnit = "tovi-hermes-daemon.service";
// Free of the words that would make a message be redacted whole.
inline constexpr std::string_view kBotToken = "7001:AAqv9f3aQxLm";

// A draft that also passes the checks before an install run.
inline std::string ready_draft_json() {
  return R"({"device_name":"pi","timezone":"Europe/Berlin","gateways":[
      {"id":"tg","kind":"telegram","enabled":true,"settings":{"chat_id":"42"},
       "secrets":{"bot_token":")" +
         std::string(kBotToken) + R"("}}],
    "llm_provider":{"kind":"open-ai-compatible","settings":{"base_url":"http://127.0.0.1:9/v1","model":"m1"}}})";
}

inline std::string state_and_step(const json::Json& record) {
  return record["state"].get<std::string>() + " " + record["step"].get<std::string>();
}

inline void expect_default_record(const json::Json& record) {
  EXPECT_EQ(record["state"], "idle") << record;
  EXPECT_EQ(record["step"], "waiting-for-configuration") << record;
  EXPECT_EQ(record["detail"], "Setup draft has not been submitted yet.") << record;
  EXPECT_GT(record["updated_at_unix"].get<std::uint64_t>(), 0u) << record;
}

inline std::string accepted_body(std::string_view message) {
  json::Json body = json::Json::object();
  body["accepted"] = true;
  body["message"] = message;
  return body.dump();
}

// `first` was logged exactly once, and before `then`.
inline void expect_logged_once_before(const std::vector<std::string>& lines, const std::string& first,
                                      const std::string& then) {
  EXPECT_EQ(std::ranges::count(lines, first), 1) << first;
  const auto at = std::ranges::find(lines, first);
  const auto then_at = std::ranges::find(lines, then);
  EXPECT_NE(then_at, lines.end()) << then;
  EXPECT_LT(at, then_at) << first << "\n  not before\n" << then;
}

using Args = std::vector<std::string>;
using Calls = std::vector<Args>;

struct RecoveryOptions {
  // Generous, so that a loaded machine never cuts a fake short.
  std::chrono::milliseconds command_limit = 10s;
  std::chrono::milliseconds state_file_wait = 10s;
  std::function<void(api::RecoveryConfig&)> adjust = nullptr;
};

class RecoveryFixture {
 public:
  explicit RecoveryFixture(RecoveryOptions options = {})
      : options_(std::move(options)),
        server({.recovery = [this](api::RecoveryConfig& r) { configure(r); },
                .before_start = [this](const TestServer& s) { make_fakes(s); }}) {
    ble_writes_state_after("0.05");
  }

  // Every action a test starts ends before its files go away.
  ~RecoveryFixture() {
    release();
    wait_until_idle();
  }

  RecoveryFixture(const RecoveryFixture&) = delete;

  const api::RecoveryConfig& config() const { return server.service().recovery(); }

  // The layout runtime cleanup works on.
  std::filesystem::path setup_root() const { return server.progress_path().parent_path(); }
  std::filesystem::path phase3_dir() const { return setup_root() / "phase3"; }
  std::filesystem::path runtime_root() const { return setup_root() / "runtime" / "hermes"; }
  std::filesystem::path runtime_dir() const { return config().update_status_path.parent_path(); }
  std::vector<std::filesystem::path> history_files() const {
    return {config().health_history_path, config().update_status_path, runtime_dir() / "update-history.json",
            runtime_dir() / "cloud-bridge-state.json", runtime_dir() / "cloud-outbox.json"};
  }

  // The start verb of the fake systemctl: the BLE unit writes a new state
  // file `delay` seconds after it was started (never, without a delay), and
  // notes whether the old state file and the completion marker were still
  // there when it was started.
  void ble_writes_state_after(std::optional<std::string> delay) {
    std::string script = "if [ \"$2\" = '" + std::string(kBleUnit) + "' ]; then\n";
    script += "  if [ -e " + quoted(server.state_path()) + " ]; then echo present; else echo absent; fi >> " +
              quoted(ble_notes_path()) + "\n";
    script += "  if [ -e " + quoted(config().bootstrap_complete_path) + " ]; then echo marker; fi >> " +
              quoted(ble_notes_path()) + "\n";
    if (delay) {
      const std::string state = quoted(server.state_path());
      const std::string temp = quoted(server.state_path().string() + ".ble");
      script += "  ( sleep " + *delay + "; mkdir -p " + quoted(server.state_path().parent_path()) + "; printf '%s' " +
                quoted(std::string(kFreshState)) + " > " + temp + " && mv " + temp + " " + state +
                " ) </dev/null >/dev/null 2>&1 &\n";
    }
    script += "fi\nexit 0\n";
    systemctl->program().script("start", script);
  }
  // What the BLE start saw, one line per call: "present" or "absent" for the
  // state file, then "marker" when the completion marker was still there.
  std::string ble_notes() const {
    return std::filesystem::exists(ble_notes_path()) ? read_file(ble_notes_path()) : "";
  }
  static constexpr std::string_view kFreshState = R"({"fresh":true})";

  // Calls of `verb` wait (20 s at most) until release(), then succeed.
  void hold(std::string_view verb) {
    std::filesystem::remove(release_path());
    systemctl->program().script(verb, "i=0; while [ ! -e " + quoted(release_path()) +
                                          " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; exit 0");
  }
  void release() const { write_file(release_path(), ""); }
  // Waits until `verb` has been called `n` times.
  void wait_for_call(std::string_view verb, std::size_t n = 1) const {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (systemctl->calls_with(verb).size() < n) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "systemctl " << verb << " was not called";
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  ClientResponse post(std::string_view path, std::string_view body = "{}",
                      const HeaderList& headers = write_headers()) const {
    if (path == kClearStagedConfigPath) return server.client().request("POST", path, headers);
    return server.client().send_json("POST", path, body, headers);
  }

  void put_draft(const std::string& body = ready_draft_json()) const {
    auto r = server.client().send_json("PUT", "/api/v1/setup/draft", body);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  json::Json progress() const { return json::Json::parse(server.client().get(kProgressPath).body); }

  // Posts the action and follows the progress stream until the record that
  // ends it; the records after the post, in order.
  struct ActionRun {
    ClientResponse response;
    std::vector<json::Json> records;
    const json::Json& last() const { return records.back(); }
    std::vector<std::string> states_and_steps() const {
      std::vector<std::string> out;
      for (const auto& r : records) out.push_back(state_and_step(r));
      return out;
    }
  };
  ActionRun run(std::string_view path, std::string_view body = "{}") const {
    HttpClient stream = server.client();
    stream.send_raw("GET /api/v1/install/progress/stream HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
    stream.read_head();
    EXPECT_TRUE(stream.next_event(5s));  // the record before the post
    ActionRun out{post(path, body), {}};
    if (out.response.status != 202) {
      ADD_FAILURE() << "not accepted: " << out.response.status << " " << out.response.body;
      out.records.push_back(progress());
      return out;
    }
    for (;;) {
      auto event = stream.next_event(10s);
      if (!event) {
        ADD_FAILURE() << "the action did not end";
        break;
      }
      const auto at = event->find("data: ");
      if (at == std::string::npos) continue;  // keep-alive
      const auto data = event->substr(at + 6);
      out.records.push_back(json::Json::parse(data.substr(0, data.find('\n'))));
      const std::string state = out.records.back()["state"];
      if (state != "queued" && state != "running") break;
    }
    wait_until_idle();
    if (out.records.empty()) out.records.push_back(progress());
    return out;
  }

  // Polls until the record has the state (10 s at most); the record then.
  json::Json wait_for_state(std::string_view state) const {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      json::Json p = progress();
      if (p["state"] == state) return p;
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "progress never reached " << state << ": " << p;
        return p;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  void wait_until_idle() const {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (server.service().work_active()) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "background work still active";
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  // Paths convert on their own.
  static std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

 private:
  void make_fakes(const TestServer& s) {
    systemctl.emplace(s.bin_dir());
    nmcli.emplace(make_fake_nmcli(s.bin_dir()));
    wpa_cli.emplace(make_fake_wpa_cli(s.bin_dir()));
    release_path_ = s.root() / "release-held-command";
    ble_notes_path_ = s.root() / "ble-notes";
  }
  void configure(api::RecoveryConfig& r) const {
    r.systemctl_program = systemctl->path().string();
    r.nmcli_program = nmcli->path().string();
    r.wpa_cli_program = wpa_cli->path().string();
    r.ble_service_unit = std::string(kBleUnit);
    r.recovery_command_limit = options_.command_limit;
    r.state_file_wait = options_.state_file_wait;
    if (options_.adjust) options_.adjust(r);
  }
  const std::filesystem::path& release_path() const { return release_path_; }
  const std::filesystem::path& ble_notes_path() const { return ble_notes_path_; }

  RecoveryOptions options_;
  std::filesystem::path release_path_;
  std::filesystem::path ble_notes_path_;

 public:
  std::optional<FakeSystemctl> systemctl;
  std::optional<FakeProgram> nmcli;
  std::optional<FakeProgram> wpa_cli;
  TestServer server;
};

}  // namespace tovi::test
