#include "local_api/http/security_headers.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace tovi::api {

void local_api_security_headers(HttpResponse& response) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kHeaders{{
      {"cache-control", "no-store"},
      {"pragma", "no-cache"},
      {"x-content-type-options", "nosniff"},
      {"referrer-policy", "no-referrer"},
      {"cross-origin-opener-policy", "same-origin"},
      {"cross-origin-resource-policy", "same-origin"},
      {"origin-agent-cluster", "?1"},
  }};
  for (const auto& [name, value] : kHeaders) response.set_header(name, std::string(value));
}

}  // namespace tovi::api
