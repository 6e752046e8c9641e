#pragma once

// The cloud link of the device's separate cloud daemon: two lines of its
// environment file, and a restart of the daemon after they change.

#include <optional>
#include <string>
#include <string_view>

#include "local_api/http/http_types.hpp"
#include "local_api/http/router.hpp"
#include "local_api/service.hpp"

namespace tovi::api {

inline constexpr std::string_view kCloudBaseUrlKey = "TOVI_CLOUD_API_BASE_URL";
inline constexpr std::string_view kCloudAccessKeyKey = "TOVI_CLOUD_API_PROTOTYPE_ACCESS_KEY";
// Shown instead of a stored access key; sent back, it keeps the stored key.
inline constexpr std::string_view kRedactedAccessKey = "<redacted>";

// On the wire as `apiBaseUrl` and `accessKey`.
struct CloudConfig {
  std::optional<std::string> api_base_url = std::nullopt;
  std::optional<std::string> access_key = std::nullopt;

  bool operator==(const CloudConfig&) const = default;
};

// The two values as the file holds them (the last line of each key wins).
CloudConfig parse_daemon_env(std::string_view text);

// The file's other lines, trimmed and in order, then the given values; ends
// with a line feed.
std::string render_daemon_env(std::string_view existing, const CloudConfig& values);

// 200 with both values; the access key only as "<redacted>". An unreadable
// file reads as not configured.
HttpResponse get_cloud_config(const LocalApiService& service, const HttpRequest& request);

// Rewrites the file (atomically, keeping its mode and owner) and restarts the
// daemon off the request threads, in the bounded waiting lane and within the
// recovery commands' time limit.
Handler put_cloud_config(LocalApiService service);

}  // namespace tovi::api
