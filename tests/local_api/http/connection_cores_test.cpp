// A connection is served by the loop of the core its client runs on, and
// follows the client to another core between requests.

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "local_api/http/server.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace {

using namespace tovi::test;
using namespace tovi::api;
using namespace std::chrono_literals;

// Two cores this process may run on that the server's two loops tell apart
// (one even, one odd), if there are such.
std::optional<std::pair<int, int>> two_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  std::optional<int> even, odd;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (!CPU_ISSET(core, &allowed)) continue;
    auto& slot = core % 2 == 0 ? even : odd;
    if (!slot) slot = core;
  }
  if (!even || !odd) return std::nullopt;
  return std::pair{*even, *odd};
}

// Keeps the calling thread on one core.
void move_to(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
}

std::string this_thread_text() {
  std::ostringstream out;
  out << std::this_thread::get_id();
  return out.str();
}

TEST(ConnectionCores, AConnectionFollowsItsClientToAnotherCore) {
  const auto cores = two_cores();
  if (!cores) GTEST_SKIP() << "needs an even and an odd core";

  Router r;
  // Names the loop thread that answers.
  r.add("GET", "/loop", BodyKind::None,
        answer_now([](HttpRequest&) { return HttpResponse::text(200, this_thread_text()); }));
  SocketAddress loopback;
  loopback.bytes = {127, 0, 0, 1};
  auto server = std::move(*HttpServer::bind(loopback, std::move(r), HostCheck()));
  server->start(2);

  std::vector<std::string> first, second;
  // A thread of its own, so the test's own thread stays where it may run.
  std::thread([&] {
    HttpClient client(server->port());
    move_to(cores->first);
    for (int i = 0; i < 40; ++i) first.push_back(client.get("/loop").body);
    move_to(cores->second);
    for (int i = 0; i < 40; ++i) second.push_back(client.get("/loop").body);
  }).join();

  // Every request was answered; after a few on a core, by one loop each.
  ASSERT_EQ(first.size(), 40u);
  ASSERT_EQ(second.size(), 40u);
  for (int i = 20; i < 40; ++i) {
    EXPECT_EQ(first[i], first[39]) << i;
    EXPECT_EQ(second[i], second[39]) << i;
  }
  EXPECT_NE(first[39], second[39]);
}

// The connection that takes over keeps the client's place among the open
// connections: at the limit it is the one a newcomer displaces when idle,
// and its time limits still hold.
TEST(ConnectionCores, AMovedConnectionKeepsItsPlaceAndItsLimits) {
  const auto cores = two_cores();
  if (!cores) GTEST_SKIP() << "needs an even and an odd core";

  TestServer server({.limits = {.idle_timeout = 300ms, .max_connections = 2}});
  std::thread([&] {
    HttpClient moved(server.port());
    HttpClient timed(server.port());
    // Whichever loop took each first, one of the two cores is another's.
    for (int core : {cores->first, cores->second}) {
      move_to(core);
      for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(moved.get("/healthz").status, 204);
        ASSERT_EQ(timed.get("/healthz").status, 204);
      }
    }
    // moved has waited longest: a newcomer takes its place.
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(timed.get("/healthz").status, 204);
    auto newcomer = server.client();
    EXPECT_EQ(newcomer.get("/healthz").status, 204);
    EXPECT_TRUE(moved.closed_by_server());
    // timed is closed at its idle limit on the loop it moved to.
    EXPECT_TRUE(timed.closed_by_server(3s));
  }).join();
}

}  // namespace
