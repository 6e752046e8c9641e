/*
 * Turns a request's declared type and body into a parsed JSON document or a plain-text refusal.
 * content_type_refusal checks the Content-Type, parse_json_body runs that check and then the
 * parser, and the other two helpers only build the 413 and 422 answers that are decided elsewhere.
 */
#include "local_api/http/json_body.hpp"

namespace tovi::api {

namespace {

// Strips only spaces and tabs at both ends and lowercases ASCII A–Z alone, so "  Application/JSON
// " becomes "application/json"; every other byte is kept as it is.
std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool is_json_content_type(std::string_view value) noexcept {
  // Parameters start at the first ';' and are cut before trimming; with no ';' find gives npos and
  // substr keeps the whole value, e.g. "Application/Problem+JSON; charset=utf-8" becomes
  // "application/problem+json".
  const std::string essence = lower_trimmed(value.substr(0, value.find(';')));
  constexpr std::string_view kPrefix = "application/";
  if (!essence.starts_with(kPrefix)) return false;
  const std::string_view subtype = std::string_view(essence).substr(kPrefix.size());
  // A second slash, as in "application/a/json", or nothing after "application/" is refused even if
  // it would end in "+json".
  if (subtype.empty() || subtype.find('/') != std::string_view::npos) return false;
  // "application/ld+json" passes through the suffix test, while "application/jsonx" fails both
  // tests.
  return subtype == "json" || subtype.ends_with("+json");
}

HttpResponse body_too_large_response() {
  return HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
}

std::optional<HttpResponse> content_type_refusal(const HttpRequest& request) {
  const auto content_type = request.header("content-type");
  // A missing header is refused the same way as one that names another type.
  if (content_type && is_json_content_type(*content_type)) return std::nullopt;
  return HttpResponse::text(415, "Expected request with `Content-Type: application/json`");
}

std::expected<json::Document, HttpResponse> parse_json_body(const HttpRequest& request) {
  // The type is checked before the body is touched, so a non-JSON request gets 415 even when its
  // body would parse.
  if (auto refusal = content_type_refusal(request)) return std::unexpected(std::move(*refusal));
  auto doc = json::parse(request.body);
  if (!doc) {
    return std::unexpected(
        HttpResponse::text(400, "Failed to parse the request body as JSON: " + doc.error()));
  }
  return std::move(*doc);
}

HttpResponse unprocessable_body_response(const std::string& decoder_message) {
  return HttpResponse::text(
      422, "Failed to deserialize the JSON body into the target type: " + decoder_message);
}

}  // namespace tovi::api
