#pragma once

// A channel that holds only its newest value and a version number. Readers
// remember the version they saw; a writer replaces the value and wakes every
// reader that asked to be woken. Slow readers skip values, never reorder them.

#include <algorithm>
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

  // Wakes each registered reader once. The wakes run under the channel's
  // lock, so one forgotten is never called afterwards; they must not call
  // back into the channel.
  void publish(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    ++version_;
    for (auto& [id, waiter] : waiters_) {
      if (!std::exchange(waiter.armed, false)) continue;
      waiter.wake();
    }
  }

  // Registers `wake` under `subscriber` (replacing an earlier registration)
  // to be called once on the next publish, and returns the newest value when
  // its version differs from `seen`. A reader that takes a value is thus
  // already waiting for the one after, without asking again.
  std::optional<Snapshot> changed_since(std::uint64_t seen, std::uint64_t subscriber,
                                        std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    // A subscriber keeps its entry between publishes: waiting again costs no
    // allocation.
    Waiter& waiter = waiters_[subscriber];
    waiter.wake = std::move(wake);
    waiter.armed = true;
    if (version_ != seen) return Snapshot{value_, version_};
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

  // Readers registered to be woken by the next publish.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(waiters_, [](const auto& w) { return w.second.armed; }));
  }

 private:
  mutable std::mutex mutex_;
  T value_;
  std::uint64_t version_ = 0;
  std::uint64_t next_subscriber_ = 0;
  struct Waiter {
    std::function<void()> wake;
    bool armed = false;
  };
  std::unordered_map<std::uint64_t, Waiter> waiters_;
};

}  // namespace tovi::api
