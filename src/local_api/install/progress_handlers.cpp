#include "local_api/install/progress_handlers.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

namespace tovi::api {

HttpResponse get_install_progress(const LocalApiService& service, const HttpRequest&) {
  return HttpResponse::json(200, service.published_install_progress()->json);
}

namespace {

using ProgressChannel = WatchChannel<std::shared_ptr<const PublishedProgress>>;

// The progress streams of one event loop follow the channel together, through
// one registration: a change wakes each loop once rather than each stream,
// and a loop takes the new record from the channel once for all its streams.
class LoopFollower {
 public:
  // The follower of the loop that `wake` belongs to, made by its first stream
  // and shared by the rest. On that loop.
  static std::shared_ptr<LoopFollower> of(const LocalApiService& service, const std::function<void()>& wake);

  LoopFollower(const LocalApiService& service, const std::function<void()>& wake)
      : service_(service),
        channel_(service.progress_channel()),
        id_(channel_.new_subscriber_id()),
        wake_(wake),
        latest_(channel_.latest()),
        event_(copy_of_event(latest_)) {}

  ~LoopFollower() { channel_.forget(id_); }

  LoopFollower(const LoopFollower&) = delete;
  LoopFollower& operator=(const LoopFollower&) = delete;

  // Takes the newest record if a change has woken the loop since the channel
  // was last asked; asking registers for the next change. The channel calls
  // the wake under its lock and never after forget(), so it may hold `this`.
  void refresh() {
    if (!woken_.exchange(false)) return;
    auto changed = channel_.changed_since(latest_.version, id_, [this] {
      woken_ = true;
      wake_();
    });
    if (!changed) return;
    latest_ = std::move(*changed);
    event_ = copy_of_event(latest_);
  }

  std::uint64_t version() const { return latest_.version; }
  const std::shared_ptr<const std::string>& event() const { return event_; }

 private:
  // Each loop sends its own copy, so streams on different cores do not
  // share one reference count.
  static std::shared_ptr<const std::string> copy_of_event(const ProgressChannel::Snapshot& snapshot) {
    return std::make_shared<const std::string>(snapshot.value->event);
  }

  LocalApiService service_;  // keeps the channel alive
  ProgressChannel& channel_;
  const std::uint64_t id_;
  const std::function<void()> wake_;
  ProgressChannel::Snapshot latest_;
  std::shared_ptr<const std::string> event_;
  // Set by the channel's wake, on the publishing thread; set at first, as
  // the channel has not been asked yet.
  std::atomic<bool> woken_{true};
};

std::shared_ptr<LoopFollower> LoopFollower::of(const LocalApiService& service, const std::function<void()>& wake) {
  // By channel and loop; a loop's streams share its wake, so its address
  // names the loop. Never destroyed: a loop may outlive static destruction.
  using Key = std::pair<const void*, const void*>;
  static auto& mutex = *new std::mutex;
  static auto& followers = *new std::map<Key, std::weak_ptr<LoopFollower>>;
  const Key key{&service.progress_channel(), &wake};
  std::lock_guard lock(mutex);
  if (auto it = followers.find(key); it != followers.end()) {
    if (auto follower = it->second.lock()) return follower;
  }
  std::erase_if(followers, [](const auto& entry) { return entry.second.expired(); });
  auto follower = std::make_shared<LoopFollower>(service, wake);
  followers[key] = follower;
  return follower;
}

class ProgressEvents final : public EventSource {
 public:
  explicit ProgressEvents(const LocalApiService& service) : service_(service) {
    auto first = service.progress_channel().latest();
    seen_ = first.version;
    // The record's event, sharing ownership with the record.
    pending_ = {first.value, &first.value->event};
  }

  std::shared_ptr<const std::string> next(const std::function<void()>& wake) override {
    if (pending_) return std::exchange(pending_, nullptr);
    if (!follower_) follower_ = LoopFollower::of(service_, wake);
    follower_->refresh();
    if (follower_->version() == seen_) return nullptr;
    seen_ = follower_->version();
    return follower_->event();
  }

  void cancel() override { follower_.reset(); }

  std::chrono::milliseconds keep_alive_interval() const override { return service_.keep_alive_interval(); }

 private:
  LocalApiService service_;
  std::uint64_t seen_ = 0;
  std::shared_ptr<const std::string> pending_;
  std::shared_ptr<LoopFollower> follower_;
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
