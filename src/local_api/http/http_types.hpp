#pragma once

// The request and answer as handlers see them, free of the server library.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovi::api {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive ASCII comparison of header names.
bool header_name_equals(std::string_view a, std::string_view b) noexcept;

struct HttpRequest {
  std::string method;  // "GET", "PUT", ...
  std::string target;  // path and query as sent
  std::string path;    // target without the query
  Headers headers;     // in arrival order
  std::string body;

  // First occurrence of a header, names compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A stream of server-sent events. The server writes `next` whenever it has
// something and waits otherwise; the source wakes the server through the
// callback it was given once a new event may be ready.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // The next chunk to send, or null, in which case `wake` is called (from
  // any thread) once there may be one. Called on the stream's event loop.
  // `wake` belongs to that loop: every stream of the loop is passed the same
  // one, and calling it asks each of them that waits again, so sources that
  // follow one thing may wake a loop once for all its streams. Chunks are
  // shared, as one change goes to every stream.
  virtual std::shared_ptr<const std::string> next(const std::function<void()>& wake) = 0;
  // Stops calling the kept wake callback.
  virtual void cancel() = 0;
  // A keep-alive comment goes out after this much silence.
  virtual std::chrono::milliseconds keep_alive_interval() const = 0;
};

struct HttpResponse {
  std::uint16_t status = 200;
  Headers headers;
  std::string body;
  // When set, the body is this file (static files).
  std::optional<std::filesystem::path> file;
  // When set, the body is an open-ended event stream.
  std::shared_ptr<EventSource> events;

  // Sets a header, replacing every earlier value of the same name.
  void set_header(std::string_view name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;

  static HttpResponse empty(std::uint16_t status);
  static HttpResponse json(std::uint16_t status, std::string body);
  static HttpResponse text(std::uint16_t status, std::string body);
};

}  // namespace tovi::api
