#include "local_api/background.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/logging.hpp"
#include "common/redaction.hpp"

namespace tovi::api::background {

namespace asio = boost::asio;

namespace {

// One run at a time occupies a worker while a step runs; the second keeps
// timers and short tasks moving meanwhile.
constexpr std::size_t kWorkerThreads = 2;

asio::thread_pool& pool() {
  // Deliberately leaked: see the header.
  static auto* const instance = new asio::thread_pool(kWorkerThreads);
  return *instance;
}

void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    log::error("tovi_local_api", "background task failed", {{"error", common::redact_secret_like_text(e.what())}});
  } catch (...) {
    log::error("tovi_local_api", "background task failed", {{"error", "unknown exception"}});
  }
}

struct WaitingWork {
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
};

WaitingWork& waiting_work() {
  // Leaked for the same reason as the pool.
  static auto* const instance = new WaitingWork;
  return *instance;
}

void waiting_thread() {
  auto& work = waiting_work();
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(work.mutex);
      if (work.queue.empty()) {
        --work.threads;
        return;
      }
      task = std::move(work.queue.front());
      work.queue.pop_front();
    }
    run_guarded(task);
  }
}

}  // namespace

void post_waiting(std::function<void()> task) {
  auto& work = waiting_work();
  std::lock_guard lock(work.mutex);
  work.queue.push_back(std::move(task));
  if (work.threads >= kWaitingThreads) return;
  try {
    std::thread(waiting_thread).detach();
    ++work.threads;
  } catch (const std::system_error& e) {
    // The queued task waits for a running thread; with none, the pool takes it.
    log::warn("tovi_local_api", "no thread for waiting work", {{"error", e.what()}});
    if (work.threads == 0) {
      auto orphan = std::move(work.queue.back());
      work.queue.pop_back();
      post(std::move(orphan));
    }
  }
}

void post(std::function<void()> task) {
  asio::post(pool(), [task = std::move(task)] { run_guarded(task); });
}

void post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(pool().get_executor(), delay);
  timer->async_wait([timer, task = std::move(task)](const boost::system::error_code&) { run_guarded(task); });
}

}  // namespace tovi::api::background
