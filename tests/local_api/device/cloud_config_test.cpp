// The cloud link: the daemon's environment file under the test root and a
// fake systemctl recording the restart.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/json.hpp"
#include "local_api/background.hpp"
#include "support/fake_program.hpp"
#include "support/test_server.hpp"

namespace {

using namespace tovi::test;
using namespace tovi::api;
using tovi::json::Json;
namespace fs = std::filesystem;

// The endpoint reads and writes the cloud settings in the daemon environment file under the
// server's system root.
constexpr const char* kCloud = "/api/v1/cloud/config";
// The arguments every successful write should pass to the fake systemctl.
const std::vector<std::string> kRestart = {"restart", "tovi-hermes-daemon.service"};

// The recovery callback dereferences systemctl, so it relies on before_start having already
// created the fake in the server's bin directory.
struct CloudFixture {
  explicit CloudFixture(unsigned threads = 2, std::chrono::milliseconds command_limit = std::chrono::seconds(120))
      : server({.threads = threads,
                .recovery =
                    [this, command_limit](RecoveryConfig& r) {
                      r.systemctl_program = systemctl->path().string();
                      // Tests shorten command_limit to get the timed-out answer.
                      r.recovery_command_limit = command_limit;
                    },
                .before_start = [this](const TestServer& s) { systemctl.emplace(s.bin_dir(), "systemctl"); }}) {}

  fs::path env() const { return server.system_root() / "etc" / "default" / "tovi-hermes-daemon"; }
  ClientResponse put(const std::string& body, const HeaderList& headers = write_headers()) {
    return server.client().send_json("PUT", kCloud, body, headers);
  }
  // True only when the env file's directory holds nothing but the env file, so no temporary file
  // from a replacement is left behind.
  bool no_temporary_left() const {
    for (const auto& e : fs::directory_iterator(env().parent_path())) {
      if (e.path() != env()) return false;
    }
    return true;
  }

  // Declared before server, so the empty optional exists when the server's callbacks fill it, and
  // it is destroyed only after the server.
  std::optional<FakeProgram> systemctl;
  TestServer server;
};

// GET reports apiBaseUrl verbatim, quotes included, from the last matching line. The key is never
// shown: "<redacted>" when non-empty, "" when empty, null when absent. Comment lines and longer
// names do not match, and a file that is not valid text counts as no file.
TEST(CloudConfig, ReadShowsTheBaseUrlAndOnlyWhetherAKeyIsStored) {
  struct Case {
    std::optional<std::string> file;
    std::string answer;
  };
  const Case cases[] = {
      {std::nullopt, R"({"apiBaseUrl":null,"accessKey":null})"},
      {"OTHER=1\n", R"({"apiBaseUrl":null,"accessKey":null})"},
      {"TOVI_CLOUD_API_BASE_URL=\n", R"({"apiBaseUrl":"","accessKey":null})"},
      {"  TOVI_CLOUD_API_BASE_URL=https://a \r\nTOVI_CLOUD_API_PROTOTYPE_ACCESS_KEY=very-secret\r\n"
       "TOVI_CLOUD_API_BASE_URL=\"https://b\"",
       R"({"apiBaseUrl":"\"https://b\"","accessKey":"<redacted>"})"},
      {"TOVI_CLOUD_API_PROTOTYPE_ACCESS_KEY=\n", R"({"apiBaseUrl":null,"accessKey":""})"},
      {"# TOVI_CLOUD_API_BASE_URL=x\nTOVI_CLOUD_API_BASE_URLX=y\n", R"({"apiBaseUrl":null,"accessKey":null})"},
      {"TOVI_CLOUD_API_BASE_URL=x\n\xff\n", R"({"apiBaseUrl":null,"accessKey":null})"},  // not text
  };
  CloudFixture f;
  for (const auto& c : cases) {
    fs::remove(f.env());
    if (c.file) write_file(f.env(), *c.file);
    auto r = f.server.client().get(kCloud);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, c.answer) << c.file.value_or("<none>");
  }
  // Reading never restarts the daemon.
  EXPECT_TRUE(f.systemctl->calls().empty());
}

// Each PUT drops every earlier line for both keys and keeps the other lines, trimmed, with blank
// lines kept. It appends the new values, then restarts the daemon once. A "<redacted>" key keeps
// the last stored value, trimmed at the end only. A null or missing field removes that key.
TEST(CloudConfig, WriteRewritesOurLinesKeepsOthersAndRestartsTheDaemon) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string body;
    std::string written;
    std::string answer;
  };
  const Case cases[] = {
      {"replace base url, drop key",
       "OTHER=1\n   TOVI_CLOUD_API_BASE_URL=old   \nTOVI_CLOUD_API_PROTOTYPE_ACCESS_KEY=k\n",
       R"({"apiBaseUrl":"https://new","accessKey":null})", "OTHER=1\nTOVI_CLOUD_API_BASE_URL=https://new\n",
       R"({"apiBaseUrl":"https://new","accessKey":null})"},
      {"new file", std::nullopt, R"({"apiBaseUrl":"https://c","accessKey":"k-1","extra":true})",
       "TOVI_CLOUD_API_BASE_URL=https://c\nTOVI_CLOUD_API_PROTOTYPE_ACCESS_KEY=k-1\n",
       R"({"apiBaseUrl":"https://c","accessKey":"<redacted>"})"},
      {"other lines trimmed, empty ones kept", "A=1 \r\n\r\n\tB=2", R"({"accessKey":"k"})",
       "A=1\n\nB=2\nTOVI_CLOUD_API_PROTOTYPE_ACCESS_KEY=k\n", R"({"apiBaseUrl":null,"accessKey":"<redacted>"})"},
      {"redacted keeps the stored key", "TOVI_CLOUD_API_PROTOTYPE_ACCESS_KEY=old\nA=1\nTOVI_CLOUD_API_PROTOTYPE_ACCESS_KEY= stored \n",
       R"({"apiBaseUrl":"https://d","accessKey":"<redacted>"})",
       "A=1\nTOVI_CLOUD_API_BASE_URL=https://d\nTOVI_CLOUD_API_PROTOTYPE_ACCESS_KEY= stored\n",
       R"({"apiBaseUrl":"https://d","accessKey":"<redacted>"})"},
      {"redacted without a stored key", "A=1\n", R"({"accessKey":"<redacted>"})", "A=1\n",
       R"({"apiBaseUrl":null,"accessKey":null})"},
      {"both null strip both", "TOVI_CLOUD_API_BASE_URL=u\nA=1\nTOVI_CLOUD_API_PROTOTYPE_ACCESS_KEY=k\n", "{}", "A=1\n",
       R"({"apiBaseUrl":null,"accessKey":null})"},
      {"nothing at all", std::nullopt, R"({"apiBaseUrl":null})", "\n", R"({"apiBaseUrl":null,"accessKey":null})"},
      {"values written verbatim", std::nullopt, R"({"apiBaseUrl":" a b ","accessKey":""})",
       "TOVI_CLOUD_API_BASE_URL= a b \nTOVI_CLOUD_API_PROTOTYPE_ACCESS_KEY=\n",
       R"({"apiBaseUrl":" a b ","accessKey":""})"},
      {"unreadable file counts as empty", "A=\xff\n", R"({"apiBaseUrl":"u"})", "TOVI_CLOUD_API_BASE_URL=u\n",
       R"({"apiBaseUrl":"u","accessKey":null})"},
  };
  // The fixture and its fake are shared across cases, so restarts counts up and each case must add
  // exactly one call.
  CloudFixture f;
  std::size_t restarts = 0;
  for (const auto& c : cases) {
    fs::remove(f.env());
    if (c.file) write_file(f.env(), *c.file);
    auto r = f.put(c.body);
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.name;
    EXPECT_EQ(read_file(f.env()), c.written) << c.name;
    EXPECT_TRUE(f.no_temporary_left()) << c.name;
    // A newly created file gets mode 0640; an existing file keeps its mode, as the next test
    // checks.
    if (!c.file) {
      EXPECT_EQ(file_mode(f.env()), 0640u) << c.name;
    }
    const auto calls = f.systemctl->calls();
    ASSERT_EQ(calls.size(), ++restarts) << c.name;
    EXPECT_EQ(calls.back(), kRestart);
  }
}

// Replacing the file keeps its old mode. When the test runs as root, it also keeps the old owner
// and group.
TEST(CloudConfig, ReplacementKeepsModeOwnerAndGroup) {
  CloudFixture f;
  for (unsigned mode : {0600u, 0644u}) {
    write_file(f.env(), "KEEP=me\n");
    ::chmod(f.env().c_str(), mode);
    // Giving the file other owners needs root, so the ownership check runs only then.
    const bool can_chown = ::geteuid() == 0;
    if (can_chown) {
      ASSERT_EQ(::chown(f.env().c_str(), 1234, 5678), 0);
    }
    ASSERT_EQ(f.put(R"({"apiBaseUrl":"u"})").status, 200);
    EXPECT_EQ(read_file(f.env()), "KEEP=me\nTOVI_CLOUD_API_BASE_URL=u\n");
    EXPECT_EQ(file_mode(f.env()), mode);
    if (can_chown) {
      struct stat st {};
      ASSERT_EQ(::stat(f.env().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 1234u);
      EXPECT_EQ(st.st_gid, 5678u);
    }
    EXPECT_TRUE(f.no_temporary_left());
  }
}

// Every refusal leaves the file and systemctl untouched. Write access is checked before content,
// and apiBaseUrl before accessKey. A NUL counts as a line break, and a wrongly typed field gives
// 422.
TEST(CloudConfig, RefusalsWriteNothingAndRestartNothing) {
  struct Case {
    std::string body;
    HeaderList headers;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"apiBaseUrl":"u"})", {}, 401, R"({"error":"missing local setup write header"})"},
      {R"({"apiBaseUrl":"u\nEVIL=1"})", write_headers(), 400, R"({"error":"apiBaseUrl must not contain line breaks"})"},
      {R"({"apiBaseUrl":"u\r"})", write_headers(), 400, R"({"error":"apiBaseUrl must not contain line breaks"})"},
      {R"({"accessKey":"k\u0000x"})", write_headers(), 400, R"({"error":"accessKey must not contain line breaks"})"},
      {R"({"apiBaseUrl":"u","accessKey":"k\nEVIL=1"})", write_headers(), 400,
       R"({"error":"accessKey must not contain line breaks"})"},
      {R"({"apiBaseUrl":"a\n","accessKey":"k\n"})", write_headers(), 400,
       R"({"error":"apiBaseUrl must not contain line breaks"})"},
      // The line-break check needs write access first.
      {R"({"apiBaseUrl":"a\n"})", {}, 401, R"({"error":"missing local setup write header"})"},
      {R"({"apiBaseUrl":1})", write_headers(), 422, ""},
  };
  CloudFixture f;
  write_file(f.env(), "A=1\n");
  for (const auto& c : cases) {
    auto r = f.put(c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    // An empty answer means only the status is checked.
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.body;
    }
  }
  EXPECT_EQ(read_file(f.env()), "A=1\n");
  EXPECT_TRUE(f.systemctl->calls().empty());
  EXPECT_TRUE(f.no_temporary_left());
}

// The file is written before the restart, so it holds the new value whether systemctl exits
// non-zero, dies from a signal or cannot be run.
TEST(CloudConfig, RestartFailuresAnswer500AfterTheFileIsWritten) {
  CloudFixture f;
  f.systemctl->on("restart", 5, "", "unit failed");
  auto r = f.put(R"({"apiBaseUrl":"u1"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"x({"error":"systemctl restart failed (exit status: 5)"})x");
  EXPECT_EQ(read_file(f.env()), "TOVI_CLOUD_API_BASE_URL=u1\n");

  // Makes the restart end by SIGKILL instead of an exit status.
  f.systemctl->script("restart", "kill -9 $PPID");
  r = f.put(R"({"apiBaseUrl":"u2"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"x({"error":"systemctl restart failed (signal: 9 (SIGKILL))"})x");
  EXPECT_EQ(read_file(f.env()), "TOVI_CLOUD_API_BASE_URL=u2\n");
  // Both failed restarts were still attempted.
  EXPECT_EQ(f.systemctl->calls_with("restart").size(), 2u);

  // With the fake deleted, systemctl cannot be executed, which gives the OS-error form of the
  // answer.
  fs::remove(f.systemctl->path());
  r = f.put(R"({"apiBaseUrl":"u3"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"x({"error":"failed to execute systemctl restart: No such file or directory (os error 2)"})x");
  EXPECT_EQ(read_file(f.env()), "TOVI_CLOUD_API_BASE_URL=u3\n");
}

// A plain file where the env file's directory should be makes the write fail with "Not a
// directory", and then no restart is tried.
TEST(CloudConfig, WriteFailureAnswers500WithoutRestart) {
  CloudFixture f;
  fs::create_directories(f.env().parent_path().parent_path());
  write_file(f.env().parent_path(), "a file where the directory should be");
  auto r = f.put(R"({"apiBaseUrl":"u"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"x({"error":"failed to write daemon env file: Not a directory (os error 20)"})x");
  EXPECT_TRUE(f.systemctl->calls().empty());
}

// With one request thread, a PUT whose restart blocks must not hold that thread. /healthz must
// still get 204 while systemctl waits for the release file.
TEST(CloudConfig, WaitingForTheRestartLeavesRequestThreadsFree) {
  CloudFixture f(/*threads=*/1);
  const fs::path release = f.server.root() / "release";
  f.systemctl->script("restart", "while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done");
  auto putter = f.server.client();
  const std::string body = R"({"apiBaseUrl":"u"})";
  // Sent raw, so the test can go on before reading the answer.
  putter.send_raw("PUT /api/v1/cloud/config HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                  "x-tovi-local-write: setup-ui\r\ncontent-length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  while (f.systemctl->calls().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // systemctl is still running; the one request thread must still answer.
  int status = 0;
  try {
    status = f.server.client().get("/healthz").status;
  } catch (const std::exception&) {
    // no answer in time; release the fake first so the server can stop
  }
  // Written before the status check, so the PUT can finish and the server can stop even if
  // /healthz failed.
  write_file(release, "");
  EXPECT_EQ(status, 204);
  auto r = putter.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("cache-control"), "no-store");
}

// However many writes arrive while systemctl hangs, no more restarts wait on
// it at once than the waiting lane has threads; every write is answered once
// its restart ends or runs out of time.
TEST(CloudConfig, RestartsWaitTheirTurnAndEveryWriteIsAnswered) {
  using namespace std::chrono_literals;
  // Sending three more writes than the lane has threads makes some restarts wait for a free
  // thread.
  constexpr std::size_t kLane = tovi::api::background::kWaitingThreads;
  constexpr std::size_t kWrites = kLane + 3;
  struct Case {
    const char* name;
    bool released;
    std::chrono::milliseconds limit;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"released by the test", true, 120s, 200, R"({"apiBaseUrl":"u","accessKey":null})"},
      {"never ends by itself", false, 1s, 500, R"x({"error":"systemctl restart failed (timed out after 1 s)"})x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudFixture f(2, c.limit);
    const fs::path release = f.server.root() / "release";
    // The released script polls for the release file at most 400 times at 0.05 s, about 20 s. The
    // other sleeps 5 s, past the 1 s limit.
    f.systemctl->script("restart", c.released ? "i=0; while [ ! -e '" + release.string() +
                                                    "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done"
                                              : std::string("exec sleep 5"));
    const std::string body = R"({"apiBaseUrl":"u"})";
    std::vector<HttpClient> writers;
    for (std::size_t i = 0; i < kWrites; ++i) {
      writers.push_back(f.server.client());
      writers.back().send_raw(
          "PUT /api/v1/cloud/config HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
          "x-tovi-local-write: setup-ui\r\ncontent-length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    if (c.released) {
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      // Waits up to 10 s for the lane to fill with running restarts.
      while (f.systemctl->calls().size() < kLane && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
      }
      // Every write has arrived by now; the ones past the lane wait their turn.
      std::this_thread::sleep_for(300ms);
      // After the pause, still only kLane restarts have started, so the rest are queued rather
      // than running or dropped.
      EXPECT_EQ(f.systemctl->calls().size(), kLane);
      write_file(release, "");
    }
    for (auto& writer : writers) {
      auto r = writer.read_response();
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.answer);
    }
    // Every write eventually ran its restart, including the ones that timed out.
    EXPECT_EQ(f.systemctl->calls().size(), kWrites);
  }
}

// Four threads writing five times each must leave one whole file: the other line plus exactly one
// base URL line, with no temporary file left.
TEST(CloudConfig, ConcurrentWritesLeaveAWholeFile) {
  CloudFixture f(4);
  write_file(f.env(), "OTHER=1\n");
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto r = f.put(R"({"apiBaseUrl":"https://)" + std::to_string(t) + "-" + std::to_string(i) + R"("})");
        EXPECT_EQ(r.status, 200) << r.body;
      }
    });
  }
  for (auto& w : writers) w.join();
  const std::string text = read_file(f.env());
  EXPECT_TRUE(text.starts_with("OTHER=1\nTOVI_CLOUD_API_BASE_URL=https://")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_TRUE(f.no_temporary_left());
}

}  // namespace
