#pragma once

// Decoding of JSON request bodies before a handler runs. A refused body is
// answered in plain text: 415 (not JSON), 413 (too long, decided while
// reading), 400 (not valid JSON) or 422 (valid JSON of the wrong shape).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "local_api/http/http_types.hpp"

namespace tovi::api {

inline constexpr std::size_t kRequestBodyLimit = 65536;

// "application/json" or any "application/...+json", parameters allowed.
bool is_json_content_type(std::string_view value) noexcept;

HttpResponse body_too_large_response();

// The 415 refusal when the request is not declared as JSON; nothing otherwise.
std::optional<HttpResponse> content_type_refusal(const HttpRequest& request);

// The request's body as a T, or the refusal to send.
template <class T>
std::expected<T, HttpResponse> decode_json_body(const HttpRequest& request);

// Non-template part: content type and syntax.
std::expected<json::Document, HttpResponse> parse_json_body(const HttpRequest& request);
HttpResponse unprocessable_body_response(const std::string& decoder_message);

template <class T>
std::expected<T, HttpResponse> decode_json_body(const HttpRequest& request) {
  auto doc = parse_json_body(request);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto value = json::decode<T>(*doc);
  if (!value) return std::unexpected(unprocessable_body_response(value.error()));
  return std::move(*value);
}

}  // namespace tovi::api
