#pragma once

// The real server with every outside piece of a provisioning run replaced:
// the Hermes installer and binary, systemctl, the Telegram API and the LLM
// provider are fakes under the test's root or on loopback, and the CLI
// wrapper and gateway unit go where the test points them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "provisioner/provisioner.hpp"
#include "provisioner/runtime/cli_access.hpp"
#include "provisioner/steps.hpp"
#include "support/fake_hermes.hpp"
#include "support/fake_system_tools.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_http_server.hpp"
#include "support/test_server.hpp"

namespace tovi::test {

using json::Json;
using namespace std::chrono_literals;

inline constexpr std::string_view kStartPath = "/api/v1/install/start";
inline constexpr std::string_view kCheckpointsPath = "/api/v1/install/checkpoints";
// Free of the words that would make a message be redacted whole.
inline constexpr std::string_view kBotToken = "7001:AAqv9f3aQxLm";
inline constexpr std::string_view kGatewayUnit = "tovi-hermes-gateway.service";

inline ScriptedReply reply(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// "state step", the part of a record the sequence tests compare.
inline std::string state_and_step(const Json& record) {
  return record["state"].get<std::string>() + " " + record["step"].get<std::string>();
}

inline std::string running(provisioner::ProvisionerStepId step) {
  return "running " + std::string(provisioner::progress_step_name(step));
}

class InstallRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto group = provisioner::lookup_group_id(provisioner::kDefaultCliGroup);
    if (group && *group) GTEST_SKIP() << "this machine has a group 'tovi'";
    write_file(server.state_path(),
               R"({"version":1,"device":{"hostname":"h","hardware_model":"m","supported":true},)"
               R"("provisioning":"connected","wifi":{"hidden":false},"setup_complete":false,)"
               R"("created_at_unix":1,"updated_at_unix":2})");
    telegram.on("/bot" + std::string(kBotToken) + "/getChat", reply(200, R"({"ok":true,"result":{"id":42}})"));
    provider.on("/v1/models", reply(200, R"({"data":[{"id":"m1"}]})"));
  }

  // Every run a test starts ends before its files go away.
  void TearDown() override { wait_until_idle(); }

  std::string draft_json() const {
    return R"({"device_name":"pi","timezone":"Europe/Berlin","gateways":[
        {"id":"tg","kind":"telegram","enabled":true,"settings":{"chat_id":"42"},
         "secrets":{"bot_token":")" +
           std::string(kBotToken) + R"("}}],
      "llm_provider":{"kind":"open-ai-compatible","settings":{"base_url":")" +
           provider.base_url() + R"(/v1","model":"m1"}}})";
  }

  void put_draft(const std::string& body) {
    auto r = server.client().send_json("PUT", "/api/v1/setup/draft", body);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void put_draft() { put_draft(draft_json()); }

  ClientResponse start(std::string_view body = "{}") { return server.client().send_json("POST", kStartPath, body); }

  Json progress() const { return Json::parse(server.client().get("/api/v1/install/progress").body); }

  // A stream whose first event (the record at the time) has been read.
  HttpClient open_stream() const {
    HttpClient stream = server.client();
    stream.send_raw("GET /api/v1/install/progress/stream HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
    stream.read_head();
    EXPECT_TRUE(stream.next_event(5s));
    return stream;
  }

  // Every record the stream shows until one that ends a run.
  static std::vector<Json> follow_to_end(HttpClient& stream) {
    std::vector<Json> records;
    for (;;) {
      auto event = stream.next_event(60s);
      if (!event) {
        ADD_FAILURE() << "the run did not end";
        return records;
      }
      const auto at = event->find("data: ");
      if (at == std::string::npos) continue;  // keep-alive
      const auto data = event->substr(at + 6);
      records.push_back(Json::parse(data.substr(0, data.find('\n'))));
      const std::string state = records.back()["state"];
      if (state == "blocked" || state == "failed" || state == "completed") return records;
    }
  }

  // Starts a run and follows it to its end; the records after the queued one.
  std::vector<Json> run_to_end(std::string_view body = "{}") {
    HttpClient stream = open_stream();
    auto r = start(body);
    EXPECT_EQ(r.status, 202) << r.body;
    auto records = follow_to_end(stream);
    wait_until_idle();
    if (!records.empty() && state_and_step(records.front()) == "queued preflight-queued") {
      records.erase(records.begin());
    }
    return records;
  }

  void wait_until_idle() const {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (server.service().work_active()) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "background work still active";
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  // An install command that holds its step until release_install() (30 s at
  // most), then fails it.
  std::string held_install_command() const {
    return "i=0; while [ ! -e '" + release_path().string() +
           "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; exit 1";
  }
  void release_install() const { write_file(release_path(), ""); }
  std::filesystem::path release_path() const { return server.root() / "release-install"; }

  // The layout the runs use; the environment is in place while the test lives.
  provisioner::Provisioner engine() const { return server.service().provisioner(); }

  std::filesystem::path cli_wrapper_path() const { return server.root() / "cli" / "hermes"; }
  std::filesystem::path unit_path() const { return server.root() / "units" / std::string(kGatewayUnit); }

  // Makes every wait between service checks throw, as a fault inside a step
  // would; the message carries a secret.
  std::atomic<bool> pause_throws{false};
  TestServer server{{.provisioning_pause = [this](std::chrono::milliseconds) {
    if (pause_throws) throw std::runtime_error("pause failed near " + std::string(kBotToken));
  }}};
  FakeHermesBinary hermes{server.bin_dir()};
  FakeHermesInstaller installer{server.bin_dir(), hermes};
  FakeSystemctl systemctl{server.bin_dir()};
  ScriptedHttpServer telegram;
  ScriptedHttpServer provider;

  ScopedEnv hook_env{"TOVI_HERMES_INSTALL_HOOK_PATH", installer.path().string()};
  ScopedEnv cli_env{"TOVI_HERMES_CLI_BIN_PATH", cli_wrapper_path().string()};
  ScopedEnv unit_env{"TOVI_HERMES_GATEWAY_SERVICE_UNIT_PATH", unit_path().string()};
  ScopedEnv systemctl_env{"TOVI_HERMES_SYSTEMCTL_BIN", systemctl.path().string()};
  ScopedEnv telegram_env{"TOVI_HERMES_TELEGRAM_API_BASE_URL", telegram.base_url()};
  ScopedEnv discord_env{"TOVI_HERMES_DISCORD_API_BASE_URL", telegram.base_url()};
  ScopedEnv no_install_command{"TOVI_HERMES_INSTALL_COMMAND", std::nullopt};
  ScopedEnv no_healthcheck{"TOVI_HERMES_INSTALL_HEALTHCHECK_COMMAND", std::nullopt};
  ScopedEnv no_service_name{"TOVI_HERMES_GATEWAY_SERVICE_NAME", std::nullopt};
  ScopedEnv no_group{"TOVI_HERMES_CLI_GROUP", std::nullopt};
};

}  // namespace tovi::test
