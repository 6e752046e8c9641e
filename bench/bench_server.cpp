// Costs of the HTTP shell on loopback: a request round trip, and what idle
// progress streams cost to hold and to wake.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support/test_server.hpp"

namespace {

using namespace tovi::test;
using namespace std::chrono_literals;

void BM_HealthzRoundTrip(benchmark::State& state) {
  TestServer server;
  auto client = server.client();
  for (auto _ : state) benchmark::DoNotOptimize(client.get("/healthz").status);
}
BENCHMARK(BM_HealthzRoundTrip);

void BM_ProgressGet(benchmark::State& state) {
  TestServer server;
  auto client = server.client();
  for (auto _ : state) benchmark::DoNotOptimize(client.get("/api/v1/install/progress").body.size());
}
BENCHMARK(BM_ProgressGet);

// One progress update (file write included) delivered to every one of N open streams.
void BM_ProgressFanOut(benchmark::State& state) {
  TestServer server;
  std::vector<HttpClient> streams;
  streams.reserve(static_cast<std::size_t>(state.range(0)));
  for (long i = 0; i < state.range(0); ++i) {
    streams.push_back(server.client());
    streams.back().send_raw("GET /api/v1/install/progress/stream HTTP/1.1\r\nhost: x\r\n\r\n");
    streams.back().read_head();
    streams.back().next_event(5s);
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    server.service().set_install_progress({tovi::api::InstallState::Running, "bench", "bench", ++n});
    for (auto& s : streams) benchmark::DoNotOptimize(s.next_event(5s));
  }
}
BENCHMARK(BM_ProgressFanOut)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
