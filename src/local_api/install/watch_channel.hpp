#pragma once

// A channel that holds only its newest value and a version number. Readers
// remember the version they saw; a writer replaces the value and wakes every
// reader that asked to be woken. Slow readers skip values, never reorder them.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovi::api {

template <class T>
class WatchChannel {
 public:
  explicit WatchChannel(T initial) : value_(std::move(initial)) {}

  struct Snapshot {
    T value;
    std::uint64_t version;
  };

  Snapshot latest() const {
    std::lock_guard lock(mutex_);
    return {value_, version_};
  }

  void publish(T value) {
    std::unordered_map<std::uint64_t, std::function<void()>> woken;
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      ++version_;
      woken.swap(waiters_);
    }
    for (auto& [id, wake] : woken) wake();
  }

  // The newest value when its version differs from `seen`; otherwise
  // registers `wake` under `subscriber` (replacing an earlier registration)
  // to be called once on the next publish, and returns nothing.
  std::optional<Snapshot> changed_since(std::uint64_t seen, std::uint64_t subscriber,
                                        std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    if (version_ != seen) return Snapshot{value_, version_};
    waiters_.insert_or_assign(subscriber, std::move(wake));
    return std::nullopt;
  }

  void forget(std::uint64_t subscriber) {
    std::lock_guard lock(mutex_);
    waiters_.erase(subscriber);
  }

  std::uint64_t new_subscriber_id() {
    std::lock_guard lock(mutex_);
    return next_subscriber_++;
  }

  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  mutable std::mutex mutex_;
  T value_;
  std::uint64_t version_ = 0;
  std::uint64_t next_subscriber_ = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> waiters_;
};

}  // namespace tovi::api
