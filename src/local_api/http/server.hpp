#pragma once

// The HTTP/1.1 server: accepts connections, reads requests (bodies limited
// for JSON routes), hands them to the router and writes the answers, files
// and event streams, with the security headers on every one. Requests must
// name this device in Host; every read and write has a deadline, and the
// number of connections is bounded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "local_api/cli.hpp"
#include "local_api/http/host_check.hpp"
#include "local_api/http/router.hpp"

namespace tovi::api {

// What a client may hold of the server, and for how long.
struct ServerLimits {
  // From the first byte of a request to the end of its head.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // From the end of the head to the end of the body.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
  // A connection waiting for the first byte of a request, fresh or kept alive.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // A write that makes no progress; event streams included.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // Connections served at once; 0 derives it from the descriptor limit at
  // bind. From a few short of it, a newcomer takes the place of an idle
  // connection, else of an event stream, else of a slow request head.
  std::size_t max_connections = 0;
};

class HttpServer {
 public:
  // Binds the listener; the error reads "failed to bind local API to <addr>".
  static std::expected<std::unique_ptr<HttpServer>, StartupError> bind(const SocketAddress& address,
                                                                       Router router, HostCheck hosts,
                                                                       ServerLimits limits = {});
  ~HttpServer();

  // The bound address, e.g. "127.0.0.1:8081".
  std::string local_address() const;
  std::uint16_t port() const;
  // The connection limit in force.
  std::size_t max_connections() const;

  // Calls `tick` every `period` on the listener's loop once serving starts:
  // ticks that stop coming mean that loop is stuck.
  void every(std::chrono::milliseconds period, std::function<void()> tick);

  // Serves on `threads` threads, this one included, until stop().
  void run(unsigned threads);
  // Serves on `threads` background threads.
  void start(unsigned threads);
  // Stops serving and joins the background threads.
  void stop();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovi::api
