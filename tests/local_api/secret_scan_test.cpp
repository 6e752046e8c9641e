// Secret values go into the secrets file and nowhere else: no answer of any
// route and no log line may carry them.

#include <gtest/gtest.h>

#include "support/fake_program.hpp"
#include "support/log_capture.hpp"
#include "support/test_server.hpp"

namespace {

using namespace tovi::test;
using namespace std::chrono_literals;

// Every secret value the test sends, the setup token included; each one must be missing from every
// answer body, every answer header, the captured log and the draft file checked at the end.
const std::vector<std::string> kSecrets = {"tg-bot-7f3a9c", "dc-bot-51e0b2", "smtp-pw-c4d8e1", "hook-sig-9a27f5",
                                           "llm-key-0be6d3", "cloud-ak-e21f70", "setup-tok-6c5b4a"};

TEST(SecretScan, NoAnswerAndNoLogLineCarriesASecret) {
  LogCapture logs;
  // Optional because the fake systemctl needs the server's bin_dir, which is known only in
  // before_start; the recovery hook dereferences it, so it relies on before_start having emplaced
  // it first.
  std::optional<FakeProgram> systemctl;
  TestServer server({.setup_token = "setup-tok-6c5b4a",
                     .recovery = [&](tovi::api::RecoveryConfig& r) { r.systemctl_program = systemctl->path().string(); },
                     .before_start = [&](const TestServer& s) { systemctl.emplace(s.bin_dir(), "systemctl"); }});
  // A completed, connected device state is written before any request, so the status routes answer
  // from a finished setup.
  write_file(server.state_path(), R"({"version":1,"device":{"hostname":"h","hardware_model":"m","supported":true},
    "provisioning":"connected","wifi":{"hidden":false},"setup_complete":true,"created_at_unix":1,"updated_at_unix":2})");
  const auto headers = write_headers("setup-tok-6c5b4a");
  auto client = server.client();

  std::vector<std::pair<std::string, ClientResponse>> answers;
  // The Telegram token carries surrounding spaces, and the disabled email gateway still carries a
  // secret; neither may show in any answer.
  const auto draft = R"({"device_name":"pi","gateways":[
      {"id":"tg","kind":"telegram","enabled":true,"settings":{"chat_id":"1"},"secrets":{"bot_token":" tg-bot-7f3a9c "}},
      {"id":"dc","kind":"discord","enabled":true,"secrets":{"bot_token":"dc-bot-51e0b2"}},
      {"id":"mail","kind":"email","enabled":false,"secrets":{"smtp_password":"smtp-pw-c4d8e1"}},
      {"id":"hook","kind":"webhook","enabled":true,"settings":{"route_name":"r"},"secrets":{"secret":"hook-sig-9a27f5"}}],
    "llm_provider":{"kind":"open-ai","settings":{"model":"m"},"secrets":{"api_key":"llm-key-0be6d3"}}})";
  answers.emplace_back("PUT draft", client.send_json("PUT", "/api/v1/setup/draft", draft, headers));
  // The scan below only means something once the secrets were accepted and stored.
  ASSERT_EQ(answers.back().second.status, 200);
  // Saved again with blank secrets: the stored ones stay and still never show.
  answers.emplace_back("PUT draft again",
                       client.send_json("PUT", "/api/v1/setup/draft",
                                        R"({"gateways":[{"id":"tg","kind":"telegram","enabled":true,"secrets":{"bot_token":""}}]})",
                                        headers));
  // Sent again after the blank-secret save, so the secrets are stored for the reads that follow.
  answers.emplace_back("PUT draft", client.send_json("PUT", "/api/v1/setup/draft", draft, headers));
  answers.emplace_back("PUT cloud", client.send_json("PUT", "/api/v1/cloud/config",
                                                     R"({"apiBaseUrl":"https://c","accessKey":"cloud-ak-e21f70"})",
                                                     headers));
  ASSERT_EQ(answers.back().second.status, 200);
  // The placeholder key is sent back; the answer to it is scanned like the others.
  answers.emplace_back("PUT cloud redacted",
                       client.send_json("PUT", "/api/v1/cloud/config",
                                        R"({"apiBaseUrl":"https://c","accessKey":"<redacted>"})", headers));
  // A 300-character token; its answer is not checked for a status, only scanned for secrets.
  answers.emplace_back("PUT draft refused", client.send_json("PUT", "/api/v1/setup/draft",
                                                             R"({"gateways":[{"id":"tg","kind":"telegram",)"
                                                             R"("enabled":true,"secrets":{"bot_token":")" +
                                                                 std::string(300, 'x') + R"("}}]})",
                                                             headers));

  // Each read route is called after the secrets are stored, and each must answer below 300.
  for (const char* path : {"/healthz", "/api/v1/device/status", "/api/v1/options/gateways",
                           "/api/v1/options/llm-providers", "/api/v1/setup/draft", "/api/v1/install/progress",
                           "/api/v1/cloud/config"}) {
    answers.emplace_back(path, client.get(path));
    EXPECT_LT(answers.back().second.status, 300) << path;
  }
  // A client of its own, since the progress stream stays open.
  auto stream = server.client();
  stream.send_raw("GET /api/v1/install/progress/stream HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
  ClientResponse first = stream.read_head();
  // Only the first event is scanned; if none comes within five seconds the body stays empty.
  first.body = stream.next_event(5s).value_or("");
  answers.emplace_back("stream", first);

  // The secrets did reach their file, and the key its line.
  const std::string stored = read_file(server.secret_path());
  // The quoted, unpadded token shows it was stored with its spaces trimmed.
  EXPECT_NE(stored.find("\"tg-bot-7f3a9c\""), std::string::npos);
  // The cloud key lands as the value of a line in the daemon's defaults file under the system
  // root.
  EXPECT_NE(read_file(server.system_root() / "etc/default/tovi-hermes-daemon").find("=cloud-ak-e21f70\n"),
            std::string::npos);

  const std::string log_text = logs.text();
  // Shows the capture really holds the service's log, so the absence checks below are not vacuous.
  EXPECT_NE(log_text.find("setup draft saved"), std::string::npos);
  for (const auto& secret : kSecrets) {
    for (const auto& [what, r] : answers) {
      EXPECT_EQ(r.body.find(secret), std::string::npos) << secret << " in the answer of " << what;
      for (const auto& [name, value] : r.headers) {
        EXPECT_EQ(value.find(secret), std::string::npos) << secret << " in header " << name << " of " << what;
      }
    }
    EXPECT_EQ(log_text.find(secret), std::string::npos) << secret << " in the log";
    EXPECT_EQ(read_file(server.draft_path()).find(secret), std::string::npos) << secret << " in the draft file";
  }
}

}  // namespace
