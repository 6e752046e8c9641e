#include "local_api/install/progress_handlers.hpp"

#include <atomic>
#include <chrono>

namespace tovi::api {

HttpResponse get_install_progress(const LocalApiService& service, const HttpRequest&) {
  return HttpResponse::json(200, service.published_install_progress()->json);
}

namespace {

class ProgressEvents final : public EventSource {
 public:
  explicit ProgressEvents(const LocalApiService& service)
      : service_(service),
        channel_(service.progress_channel()),
        id_(channel_.new_subscriber_id()) {
    auto first = channel_.latest();
    seen_ = first.version;
    pending_ = event_of(first.value);
  }

  ~ProgressEvents() override { channel_.forget(id_); }

  std::shared_ptr<const std::string> next(const std::function<void()>& wake) override {
    if (pending_) return std::exchange(pending_, nullptr);
    // Not woken since the channel was last asked (which also registered the
    // wake): nothing new, and no need to take the channel's lock, shared by
    // every stream, to learn it.
    if (!woken_.exchange(false)) return nullptr;
    if (!wake_) wake_ = wake;
    // The channel calls wakes under its lock and never after forget(), which
    // the destructor calls, so it may hold on to `this`.
    auto changed = channel_.changed_since(seen_, id_, [this] {
      woken_ = true;
      wake_();
    });
    if (!changed) return nullptr;
    seen_ = changed->version;
    return event_of(changed->value);
  }

  void cancel() override { channel_.forget(id_); }

  std::chrono::milliseconds keep_alive_interval() const override { return service_.keep_alive_interval(); }

 private:
  // The record's event, sharing ownership with the record.
  static std::shared_ptr<const std::string> event_of(const std::shared_ptr<const PublishedProgress>& published) {
    return {published, &published->event};
  }

  LocalApiService service_;  // keeps the channel alive
  WatchChannel<std::shared_ptr<const PublishedProgress>>& channel_;
  std::uint64_t id_;
  std::uint64_t seen_ = 0;
  std::shared_ptr<const std::string> pending_;
  std::function<void()> wake_;
  // Set by the channel's wake, on the publishing thread; set at first, as
  // the channel has not been asked yet.
  std::atomic<bool> woken_{true};
};

}  // namespace

HttpResponse stream_install_progress(const LocalApiService& service, const HttpRequest&) {
  HttpResponse r;
  r.status = 200;
  r.set_header("content-type", "text/event-stream");
  r.set_header("cache-control", "no-cache");
  r.events = std::make_shared<ProgressEvents>(service);
  return r;
}

}  // namespace tovi::api
