/*
 * Binds a Unix datagram socket to a file path, or to an abstract name when the path starts with
 * '@', and returns each datagram a process sends to it.
 */
#include "support/notify_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>
#include <utility>

namespace tovi::test {

NotifySocket::NotifySocket(std::string path) : address_(std::move(path)) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The name must leave room for a terminating NUL in sun_path, so Linux's 108-byte field takes at
  // most 107 characters.
  if (fd_ < 0 || address_.empty() || address_.size() >= sizeof addr.sun_path) {
    throw std::runtime_error("cannot make a notification socket at " + address_);
  }
  address_.copy(addr.sun_path, address_.size());
  // An abstract name is stored with a leading NUL in place of '@' and its length counts no
  // terminator; a file path's length includes the NUL.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                             (address_[0] == '@' ? 0 : 1));
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot bind a notification socket at " + address_);
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout, an interrupted poll or an error all give nullopt.
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
  char buffer[4096];
  // One recv takes exactly one datagram; any part beyond 4096 bytes is cut off.
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace tovi::test
