#pragma once

// The HTTP/1.1 server: accepts connections, reads requests (bodies limited
// for JSON routes), hands them to the router and writes the answers, files
// and event streams, with the security headers on every one.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "local_api/cli.hpp"
#include "local_api/http/router.hpp"

namespace tovi::api {

class HttpServer {
 public:
  // Binds the listener; the error reads "failed to bind local API to <addr>".
  static std::expected<std::unique_ptr<HttpServer>, StartupError> bind(const SocketAddress& address,
                                                                       Router router);
  ~HttpServer();

  // The bound address, e.g. "127.0.0.1:8081".
  std::string local_address() const;
  std::uint16_t port() const;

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
