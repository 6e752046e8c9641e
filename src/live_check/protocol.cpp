/*
 * Turns HTTP and SMTP checks and their answers into compact JSON objects and back, for the
 * exchange between the service and the helper program. Encoders write every field; decoders look
 * each expected key up by name and return nothing when one is missing or of the wrong type, so a
 * caller only learns that a text was unusable. Keys that are not looked up are not checked. A
 * request's kind string selects its decoder; answers carry no kind, so the caller picks
 * decode_http_answer or decode_smtp_answer by what it sent.
 */
#include "live_check/protocol.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "common/base64.hpp"
#include "common/json.hpp"

namespace tovi::live_check {

namespace {

using common::base64;
using common::unbase64;
using json::Json;
using std::chrono::milliseconds;

constexpr std::string_view kHttpKind = "http_get";
constexpr std::string_view kSmtpKind = "smtp";

// Negative durations are written as 0, since the decoders accept only unsigned numbers.
std::uint64_t to_ms(milliseconds value) { return value.count() > 0 ? static_cast<std::uint64_t>(value.count()) : 0; }

// Nothing unless it is an object. The parser's error is dropped: it may quote
// a secret.
std::optional<Json> parse_object(std::string_view text) {
  auto doc = json::parse(text, json::ErrorDetail::withheld);
  // A parse failure and a valid document whose root is an array or a number both give nothing.
  if (!doc || !doc->root.is_object()) return std::nullopt;
  return std::move(doc->root);
}

// Null for a missing key or a non-string value; the pointer refers into j and is usable only while
// j lives.
const std::string* string_at(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The default ceiling keeps a value within a signed 64-bit range before it becomes a milliseconds
// count; narrower fields pass a smaller one. A negative or fractional number fails
// is_number_unsigned and is refused.
std::optional<std::uint64_t> unsigned_at(const Json& j, const char* key,
                                         std::uint64_t max = std::numeric_limits<std::int64_t>::max()) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  const auto value = it->get<std::uint64_t>();
  if (value > max) return std::nullopt;
  return value;
}

// All or nothing: one non-string element refuses the whole array, while an empty array gives an
// empty list.
std::optional<std::vector<std::string>> strings_at(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& item : *it) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<Request> decode_http_request(const Json& j) {
  const std::string* url = string_at(j, "url");
  const auto secrets = strings_at(j, "secrets");
  const auto timeout = unsigned_at(j, "timeout_ms");
  const auto headers = j.find("headers");
  // The header list must be present, though it may be empty.
  if (url == nullptr || !secrets || !timeout || headers == j.end() || !headers->is_array()) return std::nullopt;
  HttpCheck check;
  check.request.url = *url;
  check.request.secrets = *secrets;
  check.options.timeout = milliseconds(*timeout);
  // Each header must be a two-element array of strings; order and duplicates are kept as sent.
  for (const Json& header : *headers) {
    if (!header.is_array() || header.size() != 2 || !header[0].is_string() || !header[1].is_string()) {
      return std::nullopt;
    }
    check.request.headers.emplace_back(header[0].get<std::string>(), header[1].get<std::string>());
  }
  return check;
}

std::optional<Request> decode_smtp_request(const Json& j) {
  const std::string* host = string_at(j, "host");
  const std::string* tls_mode = string_at(j, "tls_mode");
  const std::string* sender = string_at(j, "sender");
  const std::string* username = string_at(j, "username");
  const std::string* password = string_at(j, "password");
  // The ceiling of 65535 makes the narrowing cast below exact: a port of 70000 is refused here
  // rather than wrapped.
  const auto port = unsigned_at(j, "port", std::numeric_limits<std::uint16_t>::max());
  const auto connect = unsigned_at(j, "connect_timeout_ms");
  const auto io = unsigned_at(j, "io_timeout_ms");
  const auto overall = unsigned_at(j, "overall_timeout_ms");
  const auto line_bytes = unsigned_at(j, "max_line_bytes");
  const auto reply_lines = unsigned_at(j, "max_reply_lines");
  // Every field is required; the limits have no defaults.
  if (host == nullptr || tls_mode == nullptr || sender == nullptr || username == nullptr || password == nullptr ||
      !port || !connect || !io || !overall || !line_bytes || !reply_lines) {
    return std::nullopt;
  }
  SmtpCheck check;
  check.request = {.host = *host,
                   .port = static_cast<std::uint16_t>(*port),
                   .tls_mode = *tls_mode,
                   .sender = *sender,
                   .username = *username,
                   .password = *password};
  check.limits = {.connect_timeout = milliseconds(*connect),
                  .io_timeout = milliseconds(*io),
                  .overall_timeout = milliseconds(*overall),
                  .max_line_bytes = static_cast<std::size_t>(*line_bytes),
                  .max_reply_lines = static_cast<std::size_t>(*reply_lines)};
  return check;
}

}  // namespace

std::string encode_request(const HttpCheck& check) {
  Json headers = Json::array();
  // Headers become [[name, value], ...], the shape decode_http_request expects.
  for (const auto& [name, value] : check.request.headers) headers.push_back(Json::array({name, value}));
  Json j = Json::object();
  j["kind"] = kHttpKind;
  j["url"] = check.request.url;
  j["headers"] = std::move(headers);
  j["secrets"] = check.request.secrets;
  j["timeout_ms"] = to_ms(check.options.timeout);
  return json::to_compact(j);
}

std::string encode_request(const SmtpCheck& check) {
  Json j = Json::object();
  j["kind"] = kSmtpKind;
  j["host"] = check.request.host;
  j["port"] = check.request.port;
  j["tls_mode"] = check.request.tls_mode;
  j["sender"] = check.request.sender;
  j["username"] = check.request.username;
  j["password"] = check.request.password;
  j["connect_timeout_ms"] = to_ms(check.limits.connect_timeout);
  j["io_timeout_ms"] = to_ms(check.limits.io_timeout);
  j["overall_timeout_ms"] = to_ms(check.limits.overall_timeout);
  j["max_line_bytes"] = check.limits.max_line_bytes;
  j["max_reply_lines"] = check.limits.max_reply_lines;
  return json::to_compact(j);
}

// An unknown or non-string kind gives nothing.
std::optional<Request> decode_request(std::string_view text) {
  const auto j = parse_object(text);
  if (!j) return std::nullopt;
  const std::string* kind = string_at(*j, "kind");
  if (kind == nullptr) return std::nullopt;
  if (*kind == kHttpKind) return decode_http_request(*j);
  if (*kind == kSmtpKind) return decode_smtp_request(*j);
  return std::nullopt;
}

std::string encode_answer(const provisioner::HttpResult& result) {
  Json j = Json::object();
  // A transport failure is written as a lone transport_error key, without status or body.
  if (!result) {
    j["transport_error"] = result.error().text;
    return json::to_compact(j);
  }
  j["status"] = result->status;
  j["body_base64"] = base64(result->body);
  // An absent body error is written as null; the key is always present so the decoder can require
  // it.
  j["body_error"] = json::or_null(result->body_error);
  j["redirect_refused"] = result->redirect_refused;
  return json::to_compact(j);
}

std::string encode_answer(const SmtpOutcome& outcome) {
  Json j = Json::object();
  if (outcome) {
    j["ok"] = *outcome;
  } else {
    j["error"] = outcome.error();
  }
  return json::to_compact(j);
}

std::optional<provisioner::HttpResult> decode_http_answer(std::string_view text) {
  const auto j = parse_object(text);
  if (!j) return std::nullopt;
  // A string transport_error wins whatever other keys exist; otherwise all four answer keys are
  // required.
  if (const std::string* error = string_at(*j, "transport_error")) {
    return provisioner::HttpResult(std::unexpect, provisioner::HttpTransportError{*error});
  }
  const auto status = unsigned_at(*j, "status", std::numeric_limits<std::uint16_t>::max());
  const std::string* body = string_at(*j, "body_base64");
  const auto body_error = j->find("body_error");
  const auto refused = j->find("redirect_refused");
  if (!status || body == nullptr || body_error == j->end() || !(body_error->is_null() || body_error->is_string()) ||
      refused == j->end() || !refused->is_boolean()) {
    return std::nullopt;
  }
  // Body text that is not valid base64 refuses the whole answer.
  auto bytes = unbase64(*body);
  if (!bytes) return std::nullopt;
  provisioner::HttpResponse response;
  response.status = static_cast<std::uint16_t>(*status);
  response.body = std::move(*bytes);
  if (body_error->is_string()) response.body_error = body_error->get<std::string>();
  response.redirect_refused = refused->get<bool>();
  return response;
}

std::optional<SmtpOutcome> decode_smtp_answer(std::string_view text) {
  const auto j = parse_object(text);
  if (!j) return std::nullopt;
  // ok is tried first, so an object holding both strings reads as success.
  if (const std::string* ok = string_at(*j, "ok")) return SmtpOutcome(*ok);
  if (const std::string* error = string_at(*j, "error")) return SmtpOutcome(std::unexpect, *error);
  return std::nullopt;
}

}  // namespace tovi::live_check
