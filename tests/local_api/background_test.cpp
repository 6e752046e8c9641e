// Work that waits on outside programs gets threads of its own: it never
// holds back the workers that runs and timers depend on, and tasks beyond
// the thread cap wait their turn instead of being lost.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "local_api/background.hpp"

namespace {

using namespace std::chrono_literals;
namespace background = tovi::api::background;

struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;

  void wait() {
    std::unique_lock lock(mutex);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

TEST(BackgroundWaitingWork, HeldTasksHoldBackNeitherTheWorkersNorTheQueue) {
  constexpr int kHeld = static_cast<int>(background::kWaitingThreads);
  Gate gate;
  std::atomic<int> finished{0};
  for (int i = 0; i < kHeld + 3; ++i) {
    background::post_waiting([&] {
      gate.wait();
      ++finished;
    });
  }
  // Every thread is taken; the three extra tasks are queued, not running.
  ASSERT_TRUE(gate.wait_for_waiting(kHeld));

  std::promise<void> ran;
  background::post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  {
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.waiting, kHeld);
  }

  gate.release();
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (finished < kHeld + 3 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(finished, kHeld + 3);
}

}  // namespace
