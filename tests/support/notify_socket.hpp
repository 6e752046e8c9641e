#pragma once

// A datagram socket standing in for the service manager's notification
// socket: it collects what a process reports.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tovi::test {

class NotifySocket {
 public:
  // Bound to `path`, or to an abstract name when `path` starts with '@'.
  explicit NotifySocket(std::string path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The value NOTIFY_SOCKET takes for this socket.
  const std::string& address() const { return address_; }
  // The next datagram, or nothing once `wait` passes without one.
  std::optional<std::string> receive(std::chrono::milliseconds wait);

 private:
  std::string address_;
  int fd_ = -1;
};

}  // namespace tovi::test
