#pragma once

// A stand-in for the HTTP APIs the live checks call (LLM provider listings,
// Telegram, Discord): a tiny HTTP/1.1 server on 127.0.0.1 with a port of its
// own, answering each request path with the reply the test scripted and
// recording every request it saw. One request per connection.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tovi::test {

struct ScriptedReply {
  int status = 200;
  std::string body;
  // Sent after the status line in this order; Content-Length and
  // "Connection: close" are added unless `raw` is set.
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait this long after reading the request before answering anything.
  std::chrono::milliseconds stall{0};
  // Announce the whole body but close after sending half of it.
  bool cut_body = false;
  // Sent as it stands instead of a status line, headers and body.
  std::string raw;
};

struct RecordedRequest {
  std::string method;
  // Path and query as sent.
  std::string target;
  // In the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (case-insensitive); empty when none.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// A 302 (or another 3xx) to `location`.
ScriptedReply redirect_to(std::string location, int status = 302);

class ScriptedHttpServer {
 public:
  ScriptedHttpServer();
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}", no trailing "/".
  std::string base_url() const;

  // The reply for requests whose path (the target before any "?") is `path`;
  // others get 404 with an empty body.
  void on(std::string path, ScriptedReply reply);

  std::vector<RecordedRequest> requests() const;

 private:
  void serve();
  void answer(int fd);

  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, ScriptedReply> replies_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace tovi::test
