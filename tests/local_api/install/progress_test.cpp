/*
 * Tests the install progress record: how it is loaded at startup, kept on each update and sent to
 * stream clients through a WatchChannel. set_install_progress replaces the record in memory,
 * writes the progress file and publishes to the channel. GET /api/v1/install/progress returns the
 * current record, while the stream endpoint sends it as server-sent events: the current value at
 * once, one event per change and keep-alive comments when quiet. The concurrency tests check that
 * readers never see fields from two records and that the file, record and channel agree after
 * writers race. The last test drives WatchChannel directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/json.hpp"
#include "local_api/install/progress.hpp"
#include "support/log_capture.hpp"
#include "support/test_server.hpp"

namespace {

using namespace tovi::test;
using namespace tovi::api;
using namespace std::chrono_literals;

// The detail embeds the timestamp, so records stamped with different times differ in two fields.
InstallProgress record(InstallState state, std::string step, std::uint64_t at = 42) {
  return {state, std::move(step), "detail of " + std::to_string(at), at};
}

// The exact SSE frame bytes the stream must send for a record.
std::string event_for(const InstallProgress& p) {
  return "event: install-progress\ndata: " + to_compact_json(p) + "\n\n";
}

// Queued at "draft-saved" loads as idle while keeping its detail. Queued or running at a phase
// step is kept as it is. An unknown state, a missing timestamp, an empty file or a broken file all
// fall back to the default record.
TEST(ProgressStartup, LoadRules) {
  struct Case {
    std::optional<std::string> file;
    std::string state, step;
  };
  const Case cases[] = {
      {std::nullopt, "idle", "waiting-for-configuration"},
      {R"({"state":"queued","step":"draft-saved","detail":"d","updated_at_unix":7})", "idle", "draft-saved"},
      {R"({"state":"queued","step":"phase-3-x","detail":"d","updated_at_unix":7})", "queued", "phase-3-x"},
      {R"({"state":"running","step":"phase-3-x","detail":"d","updated_at_unix":7})", "running", "phase-3-x"},
      {R"({"state":"paused","step":"x","detail":"d","updated_at_unix":7})", "idle", "waiting-for-configuration"},
      {R"({"state":"running","step":"x","detail":"d"})", "idle", "waiting-for-configuration"},
      {"", "idle", "waiting-for-configuration"},
      {"{broken", "idle", "waiting-for-configuration"},
  };
  for (const auto& c : cases) {
    // before_start writes the file before the server loads its progress.
    TestServer server({.before_start = [&](const TestServer& s) {
      if (c.file) write_file(s.progress_path(), *c.file);
    }});
    auto r = server.client().get("/api/v1/install/progress");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto body = tovi::json::Json::parse(r.body);
    EXPECT_EQ(body["state"], c.state) << c.file.value_or("<none>");
    EXPECT_EQ(body["step"], c.step);
    // Only records that were kept carry the stored detail and timestamp; the draft-saved case
    // keeps "d" even though its state became idle.
    if (c.file && c.step != "waiting-for-configuration") {
      EXPECT_EQ(body["detail"], "d");
      EXPECT_EQ(body["updated_at_unix"], 7);
    } else {
      EXPECT_EQ(body["detail"], "Setup draft has not been submitted yet.");
    }
    // Start-up never writes the file back.
    if (c.file) {
      EXPECT_EQ(read_file(server.progress_path()), *c.file);
    }
  }
}

TEST(ProgressStore, UpdatesAreKeptPersistedAndSurviveRestart) {
  TestServer server;
  const auto p = record(InstallState::Running, "phase-3-installing-hermes-core");
  EXPECT_EQ(server.service().set_install_progress(p), p);
  EXPECT_EQ(server.client().get("/api/v1/install/progress").body, to_compact_json(p));
  // Persisted pretty-printed with two-space indent and no trailing newline.
  EXPECT_EQ(read_file(server.progress_path()),
            "{\n  \"state\": \"running\",\n  \"step\": \"phase-3-installing-hermes-core\",\n"
            "  \"detail\": \"detail of 42\",\n  \"updated_at_unix\": 42\n}");
  EXPECT_EQ(file_mode(server.progress_path()), 0640u);
  server.restart();
  EXPECT_EQ(server.service().current_install_progress(), p);
}

TEST(ProgressStore, PersistFailureIsLoggedButUpdateStillReachesEveryone) {
  LogCapture logs;
  // The progress file's directory cannot be created: a plain file is in its way.
  TestServer server({.before_start = [](const TestServer& s) { write_file(s.progress_path().parent_path(), "x"); }});
  auto stream = server.client();
  stream.send_raw("GET /api/v1/install/progress/stream HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
  stream.read_head();
  // The first event is the record at connect time; it is read here so the next event is the
  // update.
  ASSERT_TRUE(stream.next_event(5s));

  const auto p = record(InstallState::Failed, "x");
  server.service().set_install_progress(p);
  EXPECT_EQ(server.client().get("/api/v1/install/progress").body, to_compact_json(p));
  // The failed write does not stop the update: both the GET and the stream see the new record.
  EXPECT_EQ(stream.next_event(5s), event_for(p));
  const std::string text = logs.text();
  // The warning names the error and the progress file path.
  EXPECT_NE(text.find("WARN tovi_local_api: failed to persist install progress error=\"Not a directory (os error 20)\" path=" +
                      server.progress_path().string()),
            std::string::npos)
      << text;
}

TEST(ProgressStream, FirstEventAtOnceThenOnePerChangeAndKeepAlive) {
  // A short keep-alive so the quiet gaps in this test produce comments quickly.
  TestServer server({.keep_alive = 300ms});
  auto stream = server.client();
  stream.send_raw("GET /api/v1/install/progress/stream?x=1 HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
  auto head = stream.read_head();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  // The security layer replaces the stream's own no-cache.
  EXPECT_EQ(head.header("cache-control"), "no-store");
  // Also set by the security layer on the stream response.
  EXPECT_EQ(head.header("origin-agent-cluster"), "?1");

  EXPECT_EQ(stream.next_event(5s), event_for(server.service().current_install_progress()));
  // Nothing changed since the first event, so the next frame is a keep-alive comment.
  EXPECT_EQ(stream.next_event(5s), ": keep-alive\n\n");
  const auto a = record(InstallState::Queued, "a", 1);
  const auto b = record(InstallState::Running, "b", 2);
  server.service().set_install_progress(a);
  EXPECT_EQ(stream.next_event(5s), event_for(a));
  server.service().set_install_progress(b);
  EXPECT_EQ(stream.next_event(5s), event_for(b));
  // After the last change, the quiet period again yields only a keep-alive.
  EXPECT_EQ(stream.next_event(5s), ": keep-alive\n\n");
}

TEST(ProgressStream, QuietStreamSendsOnlyKeepAlives) {
  TestServer server({.keep_alive = 200ms});
  auto stream = server.client();
  stream.send_raw("GET /api/v1/install/progress/stream HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
  stream.read_head();
  ASSERT_TRUE(stream.next_event(5s)->starts_with("event: install-progress\n"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stream.next_event(5s), ": keep-alive\n\n");
}

// All three updates are published before the client reads, so the stream may skip some; whatever
// it sends must have strictly rising timestamps and end at 3.
TEST(ProgressStream, StalledClientSeesTheLatestAndNeverOutOfOrder) {
  TestServer server;
  auto stream = server.client();
  stream.send_raw("GET /api/v1/install/progress/stream HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
  stream.read_head();
  ASSERT_TRUE(stream.next_event(5s));
  for (std::uint64_t i = 1; i <= 3; ++i) server.service().set_install_progress(record(InstallState::Running, "s", i));
  std::uint64_t last = 0;
  while (last < 3) {
    auto e = stream.next_event(5s);
    ASSERT_TRUE(e);
    // Six characters skip "data: "; the JSON runs up to the next newline.
    const auto data = e->substr(e->find("data: ") + 6);
    const auto at = tovi::json::Json::parse(data.substr(0, data.find('\n')))["updated_at_unix"].get<std::uint64_t>();
    EXPECT_GT(at, last);
    last = at;
  }
}

// Eight HTTP readers share four server threads while one thread writes 300 records.
TEST(ProgressConcurrency, ReadersNeverSeeTornRecordsWhileAWriterUpdates) {
  TestServer server({.threads = 4});
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::uint64_t i = 1; i <= 300; ++i) {
      server.service().set_install_progress({InstallState::Running, "step-" + std::to_string(i),
                                             "detail-" + std::to_string(i), i});
    }
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> checked{0};
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      auto client = server.client();
      while (!done) {
        auto body = tovi::json::Json::parse(client.get("/api/v1/install/progress").body);
        const auto at = body["updated_at_unix"].get<std::uint64_t>();
        // The starting record (stamped now) may still be there before the first write.
        if (body["state"] == "running") {
          // Step and detail are built from the same number as the timestamp, so a mismatch means
          // fields from two records were mixed.
          EXPECT_EQ(body["step"], "step-" + std::to_string(at));
          EXPECT_EQ(body["detail"], "detail-" + std::to_string(at));
        }
        ++checked;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_GT(checked.load(), 0);
  // The writer's last record, stamped 300, is the one left in place.
  EXPECT_EQ(server.service().current_install_progress().updated_at_unix, 300u);
}

// Each writer uses a different detail length (200, 250, 300 or 350 bytes), so a file mixed from
// two writes would not load equal to the record.
TEST(ProgressConcurrency, SimultaneousWritersLeaveFileRecordAndChannelAgreeing) {
  TestServer server;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (std::uint64_t i = 1; i <= 100; ++i) {
        server.service().set_install_progress(
            {InstallState::Running, "writer-" + std::to_string(t), std::string(200 + 50 * t, 'x'), i});
      }
    });
  }
  for (auto& w : writers) w.join();
  const InstallProgress current = server.service().current_install_progress();
  // The channel's latest value, the in-memory record and the loaded file must all be the same
  // record.
  EXPECT_EQ(server.service().progress_channel().latest().value->record, current);
  EXPECT_EQ(load_install_progress(server.progress_path()), current);
}

// Forty streams on four threads; intermediate events may be skipped, but each stream must reach
// the event for the last record.
TEST(ProgressConcurrency, EveryStreamClientReceivesTheLatestValue) {
  TestServer server({.threads = 4});
  std::vector<HttpClient> streams;
  for (int i = 0; i < 40; ++i) {
    streams.push_back(server.client());
    streams.back().send_raw("GET /api/v1/install/progress/stream HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
  }
  for (auto& s : streams) {
    s.read_head();
    ASSERT_TRUE(s.next_event(5s));
  }
  InstallProgress last;
  for (std::uint64_t i = 1; i <= 50; ++i) last = server.service().set_install_progress(record(InstallState::Running, "s", i));
  for (auto& s : streams) {
    std::optional<std::string> e;
    do {
      e = s.next_event(5s);
      ASSERT_TRUE(e);
    } while (*e != event_for(last));
  }
}

// Twenty streams on two threads; each update must reach every stream, and waiting() counts
// registrations, so at most two means one per loop rather than one per stream.
TEST(ProgressConcurrency, TheStreamsOfOneLoopFollowTheChannelThroughOneRegistration) {
  TestServer server({.threads = 2});
  std::vector<HttpClient> streams;
  for (int i = 0; i < 20; ++i) {
    streams.push_back(server.client());
    streams.back().send_raw("GET /api/v1/install/progress/stream HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
  }
  for (auto& s : streams) {
    s.read_head();
    ASSERT_TRUE(s.next_event(5s));
  }
  for (std::uint64_t i = 1; i <= 2; ++i) {
    const auto p = server.service().set_install_progress(record(InstallState::Running, "s", i));
    for (auto& s : streams) EXPECT_EQ(s.next_event(5s), event_for(p));
    // A loop registers again when it takes the record, before any stream of it sends.
    EXPECT_LE(server.service().progress_channel().waiting(), 2u);
  }
}

// changed_since(version, id, waker) returns the value only when the channel is newer than version;
// otherwise it registers the waker under id and returns empty.
TEST(WatchChannel, WakesRegisteredReadersOnceAndSkipsToLatest) {
  WatchChannel<int> channel(0);
  const auto id = channel.new_subscriber_id();
  int woken = 0;
  EXPECT_FALSE(channel.changed_since(0, id, [&] { ++woken; }));
  // Registering again replaces rather than piles up.
  EXPECT_FALSE(channel.changed_since(0, id, [&] { ++woken; }));
  // Two registrations under one id leave one waiting reader.
  EXPECT_EQ(channel.waiting(), 1u);
  channel.publish(1);
  channel.publish(2);
  // Two publishes wake the registered reader only once; its registration is used up by the first
  // wake-up.
  EXPECT_EQ(woken, 1);
  // Taking the latest also registers for the one after it.
  auto latest = channel.changed_since(0, id, [&] { ++woken; });
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->value, 2);
  // The version counts publishes from the initial value at 0, so after two publishes it is 2.
  EXPECT_EQ(latest->version, 2u);
  channel.publish(3);
  EXPECT_EQ(woken, 2);
  // Version 3 is already the latest, so nothing newer is returned.
  EXPECT_FALSE(channel.changed_since(3, id, [] {}));
  channel.forget(id);
  // forget drops the id's registration, leaving none waiting.
  EXPECT_EQ(channel.waiting(), 0u);
}

}  // namespace
