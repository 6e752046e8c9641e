#pragma once
// Tells the service manager how the service is doing: READY=1 once it
// listens, WATCHDOG=1 while its event loop turns. The protocol is one
// datagram per message to the socket named in NOTIFY_SOCKET; outside
// systemd (no NOTIFY_SOCKET) every message is dropped.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tovi::api {

class SystemdNotifier {
 public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID and removes them from
  // the environment: they are meant for this process, not for the programs
  // it starts. Call before any thread starts.
  static SystemdNotifier from_environment();

  SystemdNotifier() = default;
  // `socket` as NOTIFY_SOCKET holds it: a path, or '@' and an abstract name.
  SystemdNotifier(std::string socket, std::optional<std::chrono::microseconds> watchdog);

  bool enabled() const { return !socket_.empty(); }
  // How often the manager expects WATCHDOG=1 at the latest; none when it
  // watches nothing or watches another process.
  std::optional<std::chrono::microseconds> watchdog() const { return watchdog_; }

  // Sends one message such as "READY=1"; the error text when that fails.
  std::optional<std::string> notify(std::string_view message) const;

 private:
  std::string socket_;
  std::optional<std::chrono::microseconds> watchdog_;
};

// WATCHDOG_USEC and WATCHDOG_PID as the manager sets them, for process `pid`.
std::optional<std::chrono::microseconds> parse_watchdog(const char* usec, const char* pid_text, long pid);

}  // namespace tovi::api
