/*
 * Tests the device status view. It combines the bootstrap state file, the host name file, whether
 * a staged draft exists, the current install progress and whether a setup token is required.
 * state_json and draft_json build stored files with chosen timestamps, and the tests write them
 * into the TestServer's paths and read the JSON answer.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "local_api/install/progress.hpp"
#include "support/test_server.hpp"

namespace {

using namespace tovi::test;
using namespace tovi::api;
using tovi::json::Json;
namespace fs = std::filesystem;

constexpr const char* kStatus = "/api/v1/device/status";

// The wifi object lacks country, ip_address and last_error, which the answer fills in as null.
std::string state_json(bool setup_complete, std::uint64_t updated_at, const std::string& hostname = "tovi-a1b2") {
  return R"({"version":1,"device":{"hostname":")" + hostname +
         R"(","hardware_model":"Raspberry Pi 5","serial_number":"s1","primary_mac":null,"supported":true},)"
         R"("provisioning":"connected","wifi":{"ssid":"home","hidden":false},"setup_complete":)" +
         (setup_complete ? "true" : "false") + R"(,"created_at_unix":10,"updated_at_unix":)" +
         std::to_string(updated_at) + "}";
}

std::string draft_json(std::uint64_t updated_at) {
  return R"({"version":1,"updated_at_unix":)" + std::to_string(updated_at) + R"(,"gateways":[]})";
}

fs::path hostname_path(const TestServer& s) { return s.system_root() / "etc" / "hostname"; }

Json status_of(const TestServer& server) {
  auto r = server.client().get(kStatus);
  EXPECT_EQ(r.status, 200) << r.body;
  return Json::parse(r.body);
}

// The host name is trimmed. With no state file, bootstrap_state is null, and with no host name
// file, local_hostname is null.
TEST(DeviceStatus, FreshDeviceWithoutStateFile) {
  TestServer server;
  write_file(hostname_path(server), "  pi-kitchen \n");
  auto r = server.client().get(kStatus);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"bootstrap_state":null,"local_hostname":"pi-kitchen","staged_draft_present":false,)"
                    R"("install_progress":)" +
                        to_compact_json(server.service().current_install_progress()) +
                        R"(,"setup_token_required":false})");

  fs::remove(hostname_path(server));
  EXPECT_TRUE(status_of(server)["local_hostname"].is_null());
}

// A blank or non-text host name file falls back to the hostname in the state file. The token is
// reported only as required and never appears in the answer.
TEST(DeviceStatus, StateFileAsWrittenAndHostNameFallback) {
  TestServer server({.setup_token = "secret-token"});
  write_file(server.state_path(), state_json(false, 20));
  write_file(hostname_path(server), "\n");
  write_file(server.draft_path(), draft_json(5));  // no secrets file: still a draft
  const auto status = status_of(server);
  EXPECT_EQ(status["bootstrap_state"].dump(),
            R"({"version":1,"device":{"hostname":"tovi-a1b2","hardware_model":"Raspberry Pi 5","serial_number":"s1",)"
            R"("primary_mac":null,"supported":true},"provisioning":"connected","wifi":{"ssid":"home","hidden":false,)"
            R"("country":null,"ip_address":null,"last_error":null},"setup_complete":false,"created_at_unix":10,)"
            R"("updated_at_unix":20})");
  EXPECT_EQ(status["local_hostname"], "tovi-a1b2");
  EXPECT_EQ(status["staged_draft_present"], true);
  EXPECT_EQ(status["setup_token_required"], true);
  EXPECT_EQ(status.dump().find("secret-token"), std::string::npos);

  // A host name file that cannot be read as text falls back the same way.
  write_file(hostname_path(server), "\xff\xfe");
  EXPECT_EQ(status_of(server)["local_hostname"], "tovi-a1b2");
  write_file(hostname_path(server), "pi\n");
  EXPECT_EQ(status_of(server)["local_hostname"], "pi");
}

// A stored false is always reported. A stored true becomes false while progress is Running or
// Queued. It also becomes false when the draft is newer than the state's updated_at, unless
// progress is Completed. Example: Idle with a draft at T+1 gives false; Completed with a draft at
// T+5000 gives true.
TEST(DeviceStatus, SetupCompleteIsReportedFalseWhileARunOrANewerDraftIsPending) {
  constexpr std::uint64_t T = 1000;
  struct Case {
    bool stored;
    InstallState progress;
    std::optional<std::uint64_t> draft_at;
    bool reported;
  };
  const Case cases[] = {
      {true, InstallState::Idle, std::nullopt, true},
      {true, InstallState::Idle, T + 1, false},
      {true, InstallState::Idle, T, true},
      {true, InstallState::Failed, T + 1, false},
      {true, InstallState::Blocked, T - 1, true},
      {true, InstallState::Completed, T + 5000, true},
      {true, InstallState::Running, std::nullopt, false},
      {true, InstallState::Queued, T - 1, false},
      {false, InstallState::Completed, std::nullopt, false},
  };
  TestServer server;
  for (const auto& c : cases) {
    const std::string state = state_json(c.stored, T);
    write_file(server.state_path(), state);
    fs::remove(server.draft_path());
    if (c.draft_at) write_file(server.draft_path(), draft_json(*c.draft_at));
    server.service().set_install_progress({c.progress, "s", "d", 1});
    const auto status = status_of(server);
    EXPECT_EQ(status["bootstrap_state"]["setup_complete"], c.reported)
        << tovi::json::wire_name(c.progress) << " draft " << c.draft_at.value_or(0);
    EXPECT_EQ(status["install_progress"]["state"], tovi::json::wire_name(c.progress));
    EXPECT_EQ(read_file(server.state_path()), state);  // only the answer changes
  }
}

// A draft that is not JSON, a secrets file that is not an object, or a state file missing device
// each fail the whole view with 500 and the parse error.
TEST(DeviceStatus, BrokenFilesFailTheView) {
  TestServer server;
  write_file(server.state_path(), state_json(true, 1));
  write_file(server.draft_path(), "not json");
  auto r = server.client().get(kStatus);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(Json::parse(r.body)["error"].get<std::string>().starts_with("parse error")) << r.body;

  write_file(server.draft_path(), draft_json(1));
  // With a valid draft, a secrets file holding a JSON array still fails the view.
  write_file(server.secret_path(), "[]");
  r = server.client().get(kStatus);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"invalid type: sequence, expected a JSON object"})");

  fs::remove(server.secret_path());
  write_file(server.state_path(), R"({"version":1})");
  r = server.client().get(kStatus);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"JSON error: missing field `device`"})");
}

}  // namespace
