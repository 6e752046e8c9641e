/*
 * Runs a loopback HTTP server on a kernel-chosen port, with replies set per path through on(). The
 * constructor starts an accept thread, which gives each connection its own worker thread. Each
 * worker reads one request head and records it. It then looks up the reply for the target without
 * its query (404 if none is set), optionally stalls, sends the reply and closes. mutex_ guards
 * replies_, requests_ and workers_ across these threads. One wake-pipe write from the destructor
 * stops the accept loop, pending reads and stalls together.
 */
#include "support/scripted_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace tovi::test {

namespace {

// A client that never finishes its request head gives up its thread after this.
constexpr int kReadTimeoutMs = 5000;
// A head that grows past this many bytes without its blank line is abandoned without an answer.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Lowercases ASCII only, independent of locale.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Strips leading blanks and trailing blanks or CR from header values.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Other codes still produce a well-formed status line, using a generic phrase.
    default: return "Status";
  }
}

// Waits until `fd` is readable; false when the wake pipe fired or the wait ran out.
bool wait_readable(int fd, int wake_fd, int timeout_ms) {
  // Polls the wake pipe next to fd, so shutdown interrupts every wait, including one with no
  // timeout (-1).
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Shutdown wins even when fd is readable at the same moment.
    if (fds[1].revents != 0) return false;
    return true;
  }
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // The client went away; nothing to tell it.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string reply_bytes(const ScriptedReply& reply) {
  // A raw reply is sent exactly as given, with no status line or length added.
  if (!reply.raw.empty()) return reply.raw;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
  for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
  // Content-Length always states the full body size, and Connection: close ends the exchange after
  // one reply.
  head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", reply.body.size());
  // Sends only the first half, for example 5 of 11 declared bytes, so the client sees a body cut
  // short.
  if (reply.cut_body) return head + reply.body.substr(0, reply.body.size() / 2);
  return head + reply.body;
}

}  // namespace

// Returns the first value matching regardless of case, or an empty string, which cannot be told
// apart from a header sent empty; has_header makes that distinction.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return true;
  }
  return false;
}

// Sets only the status and a Location header; the body stays empty.
ScriptedReply redirect_to(std::string location, int status) {
  ScriptedReply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

ScriptedHttpServer::ScriptedHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_fd_, O_CLOEXEC) != 0) {
    // Saves errno before close can overwrite it.
    const int err = errno;
    ::close(listen_fd_);
    for (int fd : wake_fd_) {
      if (fd >= 0) ::close(fd);
    }
    throw std::runtime_error(fmt::format("scripted server setup: {}", std::strerror(err)));
  }
  port_ = ntohs(addr.sin_port);
  // The thread starts only after every descriptor is ready, because serve uses them at once.
  thread_ = std::thread([this] { serve(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  // Never read, so the pipe stays readable for every thread that polls it.
  const char byte = 'x';
  while (::write(wake_fd_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  // The accept thread is gone, so the list no longer grows.
  for (std::thread& worker : workers_) worker.join();
  ::close(listen_fd_);
  ::close(wake_fd_[0]);
  ::close(wake_fd_[1]);
}

std::string ScriptedHttpServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// A later call for the same path replaces the earlier reply. Keys are matched against the target
// with its query removed.
void ScriptedHttpServer::on(std::string path, ScriptedReply reply) {
  const std::lock_guard lock(mutex_);
  replies_[std::move(path)] = std::move(reply);
}

// Returns a copy, so a test can inspect it while workers keep appending.
std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedHttpServer::serve() {
  for (;;) {
    // With no timeout, this ends only through the wake pipe or a poll error.
    if (!wait_readable(listen_fd_, wake_fd_[0], -1)) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped and the loop waits again.
    if (fd < 0) continue;
    const std::lock_guard lock(mutex_);
    // Workers are only added here, never removed, so the destructor joins every connection's
    // thread.
    workers_.emplace_back([this, fd] {
      answer(fd);
      ::close(fd);
    });
  }
}

void ScriptedHttpServer::answer(int fd) {
  std::string head;
  std::size_t end = std::string::npos;
  while (end == std::string::npos) {
    // Gives up on shutdown, after 5 s without data, on close or error, or once the head is
    // oversized; the connection then closes with no answer.
    if (head.size() > kMaxHeadBytes || !wait_readable(fd, wake_fd_[0], kReadTimeoutMs)) return;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
    end = head.find("\r\n\r\n");
  }
  // Keeps only the head; any request body bytes already received are dropped and nothing more is
  // read.
  head.resize(end);

  RecordedRequest request;
  std::string_view rest = head;
  const std::size_t line_end = rest.find("\r\n");
  const std::string_view request_line = rest.substr(0, line_end);
  rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 2);
  const std::size_t first_space = request_line.find(' ');
  const std::size_t second_space = request_line.find(' ', first_space + 1);
  // A request line without two spaces is neither recorded nor answered.
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) return;
  request.method = std::string(request_line.substr(0, first_space));
  request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  while (!rest.empty()) {
    const std::size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    const std::size_t colon = line.find(':');
    // Header lines without a colon are skipped.
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1))));
  }

  ScriptedReply reply;
  reply.status = 404;
  {
    const std::lock_guard lock(mutex_);
    // Drops the query, so "/a?x=1" looks up "/a". The request is recorded before any stall, so
    // requests() already lists it while its reply is still pending.
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (const auto it = replies_.find(path); it != replies_.end()) reply = it->second;
    requests_.push_back(std::move(request));
  }

  // The stall polls only the wake pipe, so it runs its full length unless the server is being
  // destroyed, in which case nothing is sent.
  if (reply.stall.count() > 0) {
    pollfd wake{wake_fd_[0], POLLIN, 0};
    int n = 0;
    do {
      n = ::poll(&wake, 1, static_cast<int>(reply.stall.count()));
    } while (n < 0 && errno == EINTR);
    if (n != 0) return;  // Shutting down.
  }
  send_all(fd, reply_bytes(reply));
}

}  // namespace tovi::test
