/*
 * Implements a blocking test client over one loopback TCP socket. Every received byte goes into
 * buffer_, which fill() extends one recv at a time. read_line, read_exact, read_until and
 * next_chunk all consume from the front of buffer_, so they can be mixed on one connection, each
 * starting where the previous one stopped. request() builds and sends a request, then parses one
 * answer through read_head and read_response. For streamed answers, read_head comes first, and
 * next_event then decodes chunks into events_ and splits them at blank lines.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tovi::test {

namespace {

// Compares ASCII case-insensitively, for header names and the "chunked" token; differing lengths
// give an early false.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Limits each single fill while reading an answer, so a silent server makes the read throw instead
// of hang.
constexpr auto kDefaultWait = std::chrono::milliseconds(10000);

}  // namespace

// Returns the value of the first header matching regardless of case; later duplicates are never
// seen.
std::optional<std::string> ClientResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Lowercases names in arrival order and keeps duplicates, so tests can compare names whatever
// casing the server used.
std::vector<std::string> ClientResponse::header_names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    std::string lower = k;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(lower);
  }
  return out;
}

HeaderList write_headers(std::optional<std::string> token) {
  HeaderList h{{"x-tovi-local-write", "setup-ui"}};
  if (token) h.emplace_back("x-tovi-setup-token", *token);
  return h;
}

// receive_buffer is applied before connect so the TCP window is negotiated from it; zero or
// negative keeps the system default.
HttpClient::HttpClient(std::uint16_t port, int receive_buffer) : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  // A server that stops reading fails the test instead of hanging it.
  timeval send_limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
  // Disabling Nagle sends small writes, such as a head followed by a separate body, at once.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaves other with fd -1 so its destructor closes nothing. Buffered bytes move too, so the new
// object continues mid-stream.
HttpClient::HttpClient(HttpClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      port_(other.port_),
      buffer_(std::move(other.buffer_)),
      events_(std::move(other.events_)) {}

std::string HttpClient::host() const { return "127.0.0.1:" + std::to_string(port_); }

// Returns 0 when getsockname fails.
std::uint16_t HttpClient::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE. A send blocked past the 10 s SO_SNDTIMEO returns an error and
// throws.
void HttpClient::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("send failed");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

ClientResponse HttpClient::request(std::string_view method, std::string_view target, const HeaderList& headers,
                                   std::string_view body) {
  std::string raw;
  raw += method;
  raw += ' ';
  raw += target;
  raw += " HTTP/1.1\r\nHost: " + host() + "\r\n";
  for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  // A length is sent for any body, and for POST and PUT even when empty (content-length: 0), so
  // the server does not wait for a body. A GET without a body sends none.
  if (!body.empty() || method == "POST" || method == "PUT") {
    raw += "content-length: " + std::to_string(body.size()) + "\r\n";
  }
  raw += "\r\n";
  raw += body;
  send_raw(raw);
  // HEAD answers may carry length headers but no body, so no body read may follow.
  return read_response(method == "HEAD");
}

ClientResponse HttpClient::send_json(std::string_view method, std::string_view target, std::string_view json,
                                     const HeaderList& headers) {
  HeaderList all = headers;
  all.emplace_back("content-type", "application/json");
  return request(method, target, all, json);
}

// Drops everything before the match along with the match itself. A negative remaining time ends
// the wait; a zero one still makes one non-blocking poll.
bool HttpClient::read_until(std::string_view text, std::chrono::milliseconds wait) {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + wait;
  for (;;) {
    if (const auto at = buffer_.find(text); at != std::string::npos) {
      buffer_.erase(0, at + text.size());
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() < 0 || !fill(left)) return false;
  }
}

// Waits up to `wait` for readable data and appends one recv of at most 16 KiB. Returns false on
// timeout, poll error, end of stream or recv error, which callers all treat as no more data.
bool HttpClient::fill(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready <= 0) return false;
  char buf[16384];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Peeks so that a pending data byte stays for later reads; readable data means the connection is
// open and gives false.
bool HttpClient::closed_by_server(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char c;
  const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK);
  // A reset comes when the server closed while this side was still sending.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::string HttpClient::read_line() {
  for (;;) {
    const auto end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return line;
    }
    // The 10 s limit applies to each fill, not to the whole line.
    if (!fill(kDefaultWait)) throw std::runtime_error("connection ended before a full line");
  }
}

std::string HttpClient::read_exact(std::size_t n) {
  while (buffer_.size() < n) {
    if (!fill(kDefaultWait)) throw std::runtime_error("connection ended before the full body");
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

ClientResponse HttpClient::read_head() {
  ClientResponse r;
  std::string status_line;
  // Skip interim answers (100 Continue).
  for (;;) {
    status_line = read_line();
    // The code sits at offset 9 of "HTTP/1.1 200 OK", so a line shorter than 12 cannot hold one.
    if (status_line.size() < 12) throw std::runtime_error("bad status line: " + status_line);
    r.status = std::stoi(status_line.substr(9, 3));
    // Drops the headers of an interim 1xx answer so that only the final answer's headers remain.
    r.headers.clear();
    for (std::string line = read_line(); !line.empty(); line = read_line()) {
      const auto colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    if (r.status >= 200) break;
  }
  return r;
}

ClientResponse HttpClient::read_response(bool head) {
  ClientResponse r = read_head();
  // 204 and 304 never carry a body, so reading one here would wait for bytes that never come.
  if (head || r.status == 204 || r.status == 304) return r;
  // Each chunk is a hex size line, that many bytes, then CRLF, so a size line of "1a" reads 26
  // bytes. A zero-size chunk ends the body, after which trailer lines are dropped up to the blank
  // one.
  if (const auto te = r.header("transfer-encoding"); te && iequals(*te, "chunked")) {
    for (;;) {
      const std::size_t size = std::stoul(read_line(), nullptr, 16);
      if (size == 0) {
        while (!read_line().empty()) {
        }
        break;
      }
      r.body += read_exact(size);
      read_line();
    }
  } else if (const auto len = r.header("content-length")) {
    // With neither framing header the body stays empty; a body ended only by connection close is
    // not read.
    r.body = read_exact(std::stoul(*len));
  }
  return r;
}

// Returns a chunk only once its size line, data and closing CRLF are all buffered, leaving a
// partial chunk for the next call. For example, "5\r\nhello\r\n" needs 1+2+5+2 = 10 bytes. The
// final zero-size chunk returns an empty string.
std::optional<std::string> HttpClient::next_chunk(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto line_end = buffer_.find("\r\n");
    if (line_end != std::string::npos) {
      const std::size_t size = std::stoul(buffer_.substr(0, line_end), nullptr, 16);
      if (buffer_.size() >= line_end + 2 + size + 2) {
        std::string chunk = buffer_.substr(line_end + 2, size);
        buffer_.erase(0, line_end + 2 + size + 2);
        return chunk;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(left)) return std::nullopt;
  }
}

// Events can span chunks or share one, so chunks are appended to events_ until a "\n\n" appears.
// The returned block keeps that blank line, and any data after it waits for the next call.
std::optional<std::string> HttpClient::next_event(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto end = events_.find("\n\n");
    if (end != std::string::npos) {
      std::string block = events_.substr(0, end + 2);
      events_.erase(0, end + 2);
      return block;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto chunk = next_chunk(left);
    if (!chunk) return std::nullopt;
    events_ += *chunk;
  }
}

}  // namespace tovi::test
