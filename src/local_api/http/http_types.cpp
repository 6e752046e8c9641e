/*
 * Implements the header lookups and the response constructors. Headers are an ordered list whose
 * names are compared without regard to ASCII case. The json and text factories each add a single
 * content-type header beside the body.
 */
#include "local_api/http/http_types.hpp"

#include <algorithm>

namespace tovi::api {

bool header_name_equals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A–Z are folded, so bytes above 127 must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  // A linear scan; the returned view points into the header list and lives only as long as it
  // does.
  for (const auto& [k, v] : headers) {
    if (header_name_equals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

void HttpResponse::set_header(std::string_view name, std::string value) {
  // Every entry of that name is removed before the new one is appended, so the new value ends up
  // last.
  std::erase_if(headers, [&](const auto& h) { return header_name_equals(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

HttpResponse HttpResponse::empty(std::uint16_t status) {
  // No headers and an empty body, only the status.
  HttpResponse r;
  r.status = status;
  return r;
}

namespace {

HttpResponse with_body(std::uint16_t status, std::string content_type, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

}  // namespace

HttpResponse HttpResponse::json(std::uint16_t status, std::string body) {
  return with_body(status, "application/json", std::move(body));
}

HttpResponse HttpResponse::text(std::uint16_t status, std::string body) {
  return with_body(status, "text/plain; charset=utf-8", std::move(body));
}

}  // namespace tovi::api
