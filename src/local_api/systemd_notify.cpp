/*
 * Reads the service manager's notification settings from the environment and sends notification
 * datagrams over a Unix socket. from_environment builds a notifier from NOTIFY_SOCKET and, through
 * parse_watchdog, from WATCHDOG_USEC and WATCHDOG_PID, then removes all three variables. notify
 * turns the stored socket text into a sockaddr_un and sends each message on a fresh datagram
 * socket, which it closes before returning.
 */
#include "local_api/systemd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace tovi::api {

namespace {

// Accepts only text that from_chars reads to its end as a base-ten integer: "15" gives 15, while
// "15s", " 15", an empty string or a value beyond long long give nothing.
std::optional<long long> whole_number(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const char* end = text + std::strlen(text);
  long long value = 0;
  const auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

// "0" or "-5" disable the watchdog just as unreadable text does; with WATCHDOG_PID absent or
// empty, the interval holds for any pid.
std::optional<std::chrono::microseconds> parse_watchdog(const char* usec, const char* pid_text, long pid) {
  const auto interval = whole_number(usec);
  if (!interval || *interval <= 0) return std::nullopt;
  // Set by the manager for the main process; a child that inherited it must
  // not answer for its parent.
  if (pid_text != nullptr && *pid_text != '\0') {
    // An unreadable WATCHDOG_PID counts as naming another process.
    const auto owner = whole_number(pid_text);
    if (!owner || *owner != pid) return std::nullopt;
  }
  return std::chrono::microseconds(*interval);
}

SystemdNotifier::SystemdNotifier(std::string socket, std::optional<std::chrono::microseconds> watchdog)
    : socket_(std::move(socket)), watchdog_(watchdog) {}

SystemdNotifier SystemdNotifier::from_environment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  // Both std::string construction and parse_watchdog read the variables before unsetenv removes
  // them, so the notifier keeps its own values.
  SystemdNotifier notifier(socket != nullptr ? socket : "",
                           parse_watchdog(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"),
                                          static_cast<long>(::getpid())));
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  return notifier;
}

std::optional<std::string> SystemdNotifier::notify(std::string_view message) const {
  if (!enabled()) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Needs two to sizeof sun_path bytes beginning with '/' or '@'; "/a" passes, while "x" and a
  // lone "/" fail.
  if (socket_.size() < 2 || socket_.size() > sizeof addr.sun_path || (socket_[0] != '/' && socket_[0] != '@')) {
    return "NOTIFY_SOCKET is not a socket path";
  }
  socket_.copy(addr.sun_path, socket_.size());
  // An abstract name starts with a zero byte and is not terminated.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  // Offset of sun_path plus the name bytes, plus one for a path's terminating zero when sun_path
  // has room for it. The zero-initialised addr already holds that zero. For "/a" this is offset +
  // 3; an abstract name counts only its own bytes.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size() +
                                             (socket_[0] == '/' && socket_.size() < sizeof addr.sun_path ? 1 : 0));

  // SOCK_CLOEXEC keeps the descriptor out of programs this process starts.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::generic_category().message(errno);
  const ssize_t sent =
      ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), length);
  // errno is saved before close, which may overwrite it.
  const int error = errno;
  ::close(fd);
  if (sent < 0) return std::generic_category().message(error);
  return std::nullopt;
}

}  // namespace tovi::api
