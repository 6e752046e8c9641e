/*
 * Keeps one fixed table of header names and values and serves it three ways: set on a response, as
 * preformatted wire lines, or as a name lookup. Because all three read the same table, they always
 * agree.
 */
#include "local_api/http/security_headers.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace tovi::api {

namespace {

// The names are lowercase; the 7 in the type must equal the number of entries.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kHeaders{{
    {"cache-control", "no-store"},
    {"pragma", "no-cache"},
    {"x-content-type-options", "nosniff"},
    {"referrer-policy", "no-referrer"},
    {"cross-origin-opener-policy", "same-origin"},
    {"cross-origin-resource-policy", "same-origin"},
    {"origin-agent-cluster", "?1"},
}};

}  // namespace

void local_api_security_headers(HttpResponse& response) {
  for (const auto& [name, value] : kHeaders) response.set_header(name, std::string(value));
}

std::string_view local_api_security_header_lines() {
  // Built once, on the first call, by a function-local static whose initialization the language
  // makes thread-safe; the returned view points into it and stays valid for the rest of the
  // program.
  static const std::string lines = [] {
    std::string out;
    for (const auto& [name, value] : kHeaders) {
      out.append(name).append(": ").append(value).append("\r\n");
    }
    return out;
  }();
  return lines;
}

bool is_local_api_security_header(std::string_view name) {
  // A linear scan over the seven names, compared with header_name_equals.
  return std::ranges::any_of(kHeaders, [&](const auto& h) { return header_name_equals(h.first, name); });
}

}  // namespace tovi::api
