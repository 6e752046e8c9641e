#pragma once

// Which Host header values the server answers. The write guard is a header a
// page may send to its own origin; after DNS rebinding that origin is an
// outside name pointing at this device, so requests must also name the
// device: an IP literal, "localhost", the device's host name (also with
// ".local"), or a name the operator allowed.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::api {

// Lower case without a trailing dot: the form host names are compared in.
std::string normalize_host_name(std::string_view name);

// Comma-separated names, each trimmed and normalized; blank entries dropped.
std::vector<std::string> parse_allowed_hosts(std::string_view text);

class HostCheck {
 public:
  // IP literals and "localhost" only.
  HostCheck();
  // Also the name in `hostname_path` (re-read when the file changes) and `extra_names`.
  HostCheck(std::optional<std::filesystem::path> hostname_path, std::vector<std::string> extra_names);

  // Whether a Host header value ("name", "name:port", "1.2.3.4:80", "[::1]:80") names this device.
  bool allows(std::string_view host) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tovi::api
