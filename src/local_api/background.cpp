#include "local_api/background.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <memory>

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

}  // namespace

void post(std::function<void()> task) {
  asio::post(pool(), [task = std::move(task)] { run_guarded(task); });
}

void post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(pool().get_executor(), delay);
  timer->async_wait([timer, task = std::move(task)](const boost::system::error_code&) { run_guarded(task); });
}

}  // namespace tovi::api::background
