// Clients that try to hold the server: silence, slow requests, readers that
// stop reading, too many connections, and running out of descriptors.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/test_server.hpp"

namespace {

using namespace tovi::test;
using namespace tovi::api;
using namespace std::chrono_literals;

// Short enough to keep the tests fast; the waits below are several times longer.
constexpr ServerLimits kShortLimits{
    .header_timeout = 300ms, .body_timeout = 300ms, .idle_timeout = 300ms, .write_timeout = 300ms};

constexpr std::string_view kStreamRequest = "GET /api/v1/install/progress/stream HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";

std::set<int> open_descriptors() {
  std::vector<int> listed;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    listed.push_back(std::stoi(entry.path().filename().string()));
  }
  // Without the listing's own descriptor, closed by now.
  std::set<int> fds;
  for (int fd : listed) {
    if (::fcntl(fd, F_GETFD) != -1) fds.insert(fd);
  }
  return fds;
}

// Whether this process (the server runs in it) still holds the server's end
// of the connection from `client_port`.
bool server_holds_connection_from(std::uint16_t client_port) {
  for (int fd : open_descriptors()) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == client_port) {
      return true;
    }
  }
  return false;
}

std::size_t count_lines_with(const LogCapture& logs, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : logs.lines()) n += line.find(text) != std::string::npos;
  return n;
}

// Sends one byte per interval until the request is out or the server closes.
// True when the server closed first.
bool trickle(HttpClient& client, std::string_view bytes, std::chrono::milliseconds interval) {
  for (char c : bytes) {
    if (client.closed_by_server(interval)) return true;
    try {
      client.send_raw(std::string_view(&c, 1));
    } catch (const std::runtime_error&) {
      return true;
    }
  }
  return client.closed_by_server(interval);
}

TEST(SlowClients, AreClosedAtTheirTimeLimits) {
  TestServer server({.limits = kShortLimits});

  auto silent = server.client();
  EXPECT_TRUE(silent.closed_by_server(5s)) << "a connection that never sends";

  auto kept_alive = server.client();
  EXPECT_EQ(kept_alive.get("/healthz").status, 204);
  EXPECT_TRUE(kept_alive.closed_by_server(5s)) << "an idle keep-alive connection";

  // The request would take about four seconds at this pace.
  auto slow_head = server.client();
  const std::string head = "GET /api/v1/install/progress HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
  EXPECT_TRUE(trickle(slow_head, head, 50ms)) << "a head sent a byte at a time";

  // Half a body, then nothing: closed without an answer.
  auto half_body = server.client();
  half_body.send_raw(
      "PUT /api/v1/setup/draft HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: application/json\r\n"
      "content-length: 100\r\n\r\n{\"provider\":");
  EXPECT_TRUE(half_body.closed_by_server(5s)) << "a body that stops halfway";
}

// The idle limit is far longer than the head's, so a head cut short after
// a few requests must be closed by the head's own limit, whatever those
// requests left the connection's timer at.
TEST(SlowClients, AKeptAliveConnectionStillMeetsTheHeadLimit) {
  TestServer server({.limits = {.header_timeout = 300ms, .body_timeout = 300ms, .idle_timeout = 5s,
                                .write_timeout = 300ms}});
  auto client = server.client();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(client.get("/healthz").status, 204);
  client.send_raw("GET /healthz HTTP/1.1\r\nHost: 12");
  EXPECT_TRUE(client.closed_by_server(2s));
}

TEST(SlowClients, EveryTimedOutConnectionGivesBackItsDescriptor) {
  TestServer server({.limits = kShortLimits});
  const std::size_t before = open_descriptors().size();
  {
    std::vector<HttpClient> clients;
    for (int i = 0; i < 30; ++i) {
      clients.push_back(server.client());
      if (i % 3 == 1) clients.back().send_raw("GET /healthz HTTP/1.1\r\nHost: 12");
      if (i % 3 == 2) {
        clients.back().send_raw("PUT /api/v1/setup/draft HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-length: 10\r\n\r\n{");
      }
    }
    for (auto& c : clients) EXPECT_TRUE(c.closed_by_server(5s));
  }
  EXPECT_EQ(open_descriptors().size(), before);
}

TEST(EventStreams, AReaderThatKeepsReadingIsNeverCut) {
  TestServer server({.keep_alive = 50ms, .limits = kShortLimits});
  auto stream = server.client();
  stream.send_raw(kStreamRequest);
  ASSERT_EQ(stream.read_head().status, 200);
  ASSERT_TRUE(stream.next_event(5s));
  // Well past every time limit.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(stream.next_event(5s), ": keep-alive\n\n") << i;
}

TEST(EventStreams, AReaderThatStopsReadingIsDropped) {
  TestServer server({.limits = kShortLimits});
  // A small window, so the server's buffers fill soon.
  HttpClient stream(server.port(), 4096);
  stream.send_raw(kStreamRequest);
  ASSERT_EQ(stream.read_head().status, 200);
  ASSERT_TRUE(stream.next_event(5s));
  const std::uint16_t port = stream.local_port();
  ASSERT_TRUE(server_holds_connection_from(port));

  // Large records until the server gives up on the reader, which reads nothing.
  InstallProgress big = InstallProgress::initial();
  big.state = InstallState::Running;
  bool dropped = false;
  for (std::uint64_t i = 1; i <= 100 && !dropped; ++i) {
    big.detail = std::string(std::size_t{1} << 20, static_cast<char>('a' + i % 26));
    big.updated_at_unix = i;
    server.service().set_install_progress(big);
    dropped = !server_holds_connection_from(port);
    if (!dropped) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(dropped);
  // Other clients are served as before.
  EXPECT_EQ(server.client().get("/healthz").status, 204);
}

TEST(ConnectionLimit, ANewClientTakesThePlaceOfTheOldestIdleOne) {
  TestServer server({.limits = {.max_connections = 2}});
  // A connection that never sent anything counts as idle from the start.
  auto silent = server.client();
  auto a = server.client();
  ASSERT_EQ(a.get("/healthz").status, 204);

  auto b = server.client();
  EXPECT_EQ(b.get("/healthz").status, 204);
  EXPECT_TRUE(silent.closed_by_server());

  // a was used after b, so b has been idle the longest now. The server lists
  // b as idle just after its answer is out; give it that moment, or a busy
  // machine can list a first.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.get("/healthz").status, 204);
  auto c = server.client();
  EXPECT_EQ(c.get("/healthz").status, 204);
  EXPECT_TRUE(b.closed_by_server());
  EXPECT_EQ(a.get("/api/v1/install/progress").status, 200);
}

TEST(ConnectionLimit, WithoutIdleConnectionsNewOnesAreRefusedAndLoggedOnce) {
  LogCapture logs;
  TestServer server({.keep_alive = 100ms, .limits = {.max_connections = 2}});
  std::optional<HttpClient> streams[2];
  for (auto& stream : streams) {
    stream.emplace(server.port());
    stream->send_raw(kStreamRequest);
    ASSERT_EQ(stream->read_head().status, 200);
  }
  for (int i = 0; i < 3; ++i) {
    auto refused = server.client();
    EXPECT_TRUE(refused.closed_by_server()) << i;
  }

  // A stream ends; the server notices at its next keep-alive and takes new clients again.
  streams[0].reset();
  int status = 0;
  for (int attempt = 0; attempt < 100 && status == 0; ++attempt) {
    try {
      status = server.client().get("/healthz").status;
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_EQ(status, 204);
  EXPECT_EQ(count_lines_with(logs, "WARN tovi_local_api: connection limit reached"), 1u) << logs.text();
  EXPECT_EQ(count_lines_with(logs, "INFO tovi_local_api: connections below the limit again limit=2"), 1u)
      << logs.text();
}

// Puts the process's soft descriptor limit back when it goes away.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
  }
  ~ScopedDescriptorLimit() { restore(); }
  void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(AcceptErrors, RunningOutOfDescriptorsPausesAcceptingAndLogsOnce) {
  LogCapture logs;
  TestServer server;
  // Leave three free descriptors: two clients and the server's end of one of them.
  const std::set<int> used = open_descriptors();
  rlim_t limit = 0;
  for (int free = 0; free < 3; ++limit) free += used.count(static_cast<int>(limit)) == 0;
  {
    ScopedDescriptorLimit lowered(limit);
    std::vector<HttpClient> clients;
    clients.push_back(server.client());
    clients.push_back(server.client());
    // Long enough for a busy loop to log many times over.
    std::this_thread::sleep_for(500ms);
    lowered.restore();
    for (auto& c : clients) EXPECT_EQ(c.get("/healthz").status, 204);
  }
  EXPECT_EQ(count_lines_with(logs, "WARN tovi_local_api: failed to accept connection"), 1u) << logs.text();
  EXPECT_EQ(count_lines_with(logs, "INFO tovi_local_api: accepting connections again"), 1u) << logs.text();
}

}  // namespace
