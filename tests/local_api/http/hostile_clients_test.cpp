// Clients that try to hold the server: silence, slow requests, readers that
// stop reading, too many connections, and running out of descriptors.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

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

// The status of a GET /healthz on a new connection; 0 when the server closed it unanswered.
int new_healthz(const TestServer& server) {
  try {
    return server.client().get("/healthz").status;
  } catch (const std::runtime_error&) {
    return 0;
  }
}

// An event stream the server serves: its head and first event have arrived.
HttpClient open_stream(const TestServer& server) {
  HttpClient stream = server.client();
  stream.send_raw(kStreamRequest);
  if (stream.read_head().status != 200 || !stream.next_event(5s)) throw std::runtime_error("no event stream");
  return stream;
}

// A request the server is serving: its head has been read (the server asked
// for the body) and its body has not come.
HttpClient open_busy(const TestServer& server) {
  HttpClient client = server.client();
  client.send_raw(
      "PUT /api/v1/setup/draft HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
      "expect: 100-continue\r\ncontent-length: 100\r\n\r\n");
  if (!client.read_until("HTTP/1.1 100 Continue\r\n\r\n", 5s)) throw std::runtime_error("no 100 Continue");
  return client;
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

// What a stream's client sends is read and thrown away: a client that keeps
// sending neither stalls nor loses its stream.
TEST(EventStreams, WhatTheClientSendsIsReadAndDropped) {
  TestServer server({.keep_alive = 1h});
  HttpClient stream = server.client();
  stream.send_raw(kStreamRequest);
  ASSERT_TRUE(stream.read_until("\r\n\r\n", 5s));
  // Far more than the socket buffers on both sides hold.
  const std::string junk(std::size_t{1} << 20, 'x');
  for (int i = 0; i < 64; ++i) ASSERT_NO_THROW(stream.send_raw(junk)) << i << " MiB";

  InstallProgress next = InstallProgress::initial();
  next.detail = "still streaming";
  server.service().set_install_progress(next);
  EXPECT_TRUE(stream.read_until("still streaming", 10s));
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

// Requests in the middle of their bodies cannot be closed for a newcomer:
// the new one is refused, and the refusals are logged once.
TEST(ConnectionLimit, WithOnlyBusyConnectionsNewOnesAreRefusedAndLoggedOnce) {
  LogCapture logs;
  TestServer server({.limits = {.max_connections = 2}});
  std::optional<HttpClient> busy[2];
  for (auto& b : busy) b.emplace(open_busy(server));
  for (int i = 0; i < 3; ++i) {
    auto refused = server.client();
    EXPECT_TRUE(refused.closed_by_server()) << i;
  }

  // A client goes away mid-body; its place is free at once.
  busy[0].reset();
  int status = 0;
  for (int attempt = 0; attempt < 100 && status == 0; ++attempt) {
    status = new_healthz(server);
    if (status == 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 204);
  EXPECT_EQ(count_lines_with(logs, "WARN tovi_local_api: connection limit reached"), 1u) << logs.text();
  EXPECT_EQ(count_lines_with(logs, "INFO tovi_local_api: connections below the limit again limit=2"), 1u)
      << logs.text();
}

// At the limit a newcomer takes the place of an idle connection first, then
// of the oldest event stream, then of the head that has been arriving
// longest; a request already being served is never closed for it.
TEST(ConnectionLimit, NewcomersDisplaceIdleThenStreamsThenSlowHeads) {
  TestServer server({.keep_alive = 1h, .limits = {.max_connections = 3}});
  HttpClient head = server.client();
  head.send_raw("G");
  HttpClient stream = open_stream(server);
  HttpClient idle = server.client();
  ASSERT_EQ(idle.get("/healthz").status, 204);
  // The server reads the byte of the head and lists the idle one as idle
  // just after its answer; give both that moment.
  std::this_thread::sleep_for(100ms);

  std::vector<HttpClient> newcomers;
  newcomers.push_back(open_busy(server));
  EXPECT_TRUE(idle.closed_by_server()) << "the idle connection goes first";
  newcomers.push_back(open_busy(server));
  EXPECT_TRUE(stream.closed_by_server()) << "then the event stream";
  newcomers.push_back(open_busy(server));
  EXPECT_TRUE(head.closed_by_server()) << "then the unfinished head";

  // Nothing left to close: the next one is refused, those served stay.
  EXPECT_EQ(new_healthz(server), 0);
  for (auto& busy : newcomers) EXPECT_FALSE(busy.closed_by_server(0ms));
}

// A table full of connections that cannot be served yet must not keep out
// one that can: the oldest of them is closed for it (a browser's event
// stream reconnects by itself), and the limit is logged once.
TEST(ConnectionLimit, ATableFullOfStreamsOrUnfinishedHeadsStillAnswers) {
  constexpr std::size_t kLimit = 8;
  struct Case {
    const char* name;
    std::function<HttpClient(const TestServer&)> open;
  };
  const Case cases[] = {
      {"event streams", [](const TestServer& s) { return open_stream(s); }},
      {"one byte of a head",
       [](const TestServer& s) {
         HttpClient c = s.client();
         c.send_raw("G");
         // Read by the server before the next one starts: the first is the slowest.
         std::this_thread::sleep_for(20ms);
         return c;
       }},
  };
  for (const auto& [name, open] : cases) {
    SCOPED_TRACE(name);
    LogCapture logs;
    TestServer server({.keep_alive = 1h, .limits = {.max_connections = kLimit}});
    std::vector<HttpClient> held;
    for (std::size_t i = 0; i < 2 * kLimit; ++i) held.push_back(open(server));
    // The server reads the last byte sent.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(new_healthz(server), 204);
    EXPECT_TRUE(held.front().closed_by_server()) << "the oldest is closed";
    EXPECT_EQ(count_lines_with(logs, "WARN tovi_local_api: connection limit reached"), 1u) << logs.text();
  }
}

// A stream whose client has gone is dropped at once, not at its next
// keep-alive: clients that open and close streams over and over never fill
// the table.
TEST(ConnectionLimit, AClosedStreamGivesUpItsPlaceAtOnce) {
  LogCapture logs;
  constexpr std::size_t kLimit = 4;
  TestServer server({.keep_alive = 1h, .limits = {.max_connections = kLimit}});
  for (std::size_t i = 0; i < 10 * kLimit; ++i) {
    std::uint16_t port = 0;
    {
      HttpClient stream = open_stream(server);
      port = stream.local_port();
    }
    bool dropped = false;
    for (int wait = 0; wait < 200 && !dropped; ++wait) {
      dropped = !server_holds_connection_from(port);
      if (!dropped) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(dropped) << "stream " << i;
  }
  EXPECT_EQ(new_healthz(server), 204);
  EXPECT_EQ(count_lines_with(logs, "connection limit reached"), 0u) << logs.text();
}

// Eviction starts a few connections short of the limit, so the last places
// are there for newcomers when nothing can be closed for them.
TEST(ConnectionLimit, EvictionStartsShortOfTheLimit) {
  // Two places in reserve at this limit.
  constexpr std::size_t kLimit = 16;
  TestServer server({.keep_alive = 1h, .limits = {.max_connections = kLimit}});
  HttpClient stream = open_stream(server);
  std::vector<HttpClient> busy;
  for (std::size_t i = 1; i < kLimit - 2; ++i) busy.push_back(open_busy(server));
  // The table holds 14 of 16: a newcomer takes the stream's place.
  busy.push_back(open_busy(server));
  EXPECT_TRUE(stream.closed_by_server());
  // Nothing left to close; the reserve takes two more, then the limit holds.
  busy.push_back(open_busy(server));
  busy.push_back(open_busy(server));
  EXPECT_EQ(new_healthz(server), 0);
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
