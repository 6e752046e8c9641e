#pragma once

// A small HTTP/1.1 client for tests: one connection to 127.0.0.1, several
// requests on it (with "Host: 127.0.0.1:<port>"), raw bytes when a test needs
// to send something odd.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovi::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientResponse {
  int status = 0;
  HeaderList headers;  // in arrival order, names as sent
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

// The two headers every writing request needs when no token is configured.
HeaderList write_headers(std::optional<std::string> token = std::nullopt);

class HttpClient {
 public:
  // A receive buffer size (SO_RCVBUF, set before connecting) keeps the
  // window small, for tests of a client that stops reading.
  explicit HttpClient(std::uint16_t port, int receive_buffer = 0);
  ~HttpClient();
  HttpClient(HttpClient&& other) noexcept;
  HttpClient(const HttpClient&) = delete;

  ClientResponse request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                         std::string_view body = {});
  ClientResponse get(std::string_view target) { return request("GET", target); }
  // JSON body with content type, plus `headers`.
  ClientResponse send_json(std::string_view method, std::string_view target, std::string_view json,
                           const HeaderList& headers = write_headers());

  // Throws when the bytes cannot be sent, also when the server has taken
  // none of them for 10 s.
  void send_raw(std::string_view bytes);
  // The raw bytes up to and including the first `text` are read and dropped;
  // false at the end of the connection or when `text` has not come within `wait`.
  bool read_until(std::string_view text, std::chrono::milliseconds wait);
  // "127.0.0.1:<port>", what request() sends as Host.
  std::string host() const;
  // The client's own port, which the server sees as the peer's.
  std::uint16_t local_port() const;
  // Reads one answer; `head` when it answers a HEAD request (no body).
  ClientResponse read_response(bool head = false);
  // True when the server has closed the connection (reads end of stream, or
  // a reset after this side sent more).
  bool closed_by_server(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

  // After the header of a chunked answer has been read with `read_head`:
  // the next server-sent event block (up to and including the blank line),
  // or nothing when none arrives in time.
  ClientResponse read_head();
  std::optional<std::string> next_event(std::chrono::milliseconds wait);

 private:
  bool fill(std::chrono::milliseconds wait);
  std::string read_line();
  std::string read_exact(std::size_t n);
  std::optional<std::string> next_chunk(std::chrono::milliseconds wait);

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string buffer_;
  std::string events_;  // decoded event-stream data not yet returned
};

}  // namespace tovi::test
