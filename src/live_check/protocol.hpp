#pragma once

// What the service and tovi-live-check say to each other: one JSON request on
// the helper's standard input, one JSON answer on its standard output.
//
//   {"kind":"http_get","url":...,"headers":[[name,value],...],"secrets":[...],"timeout_ms":N}
//     -> {"status":N,"body_base64":...,"body_error":null|text,"redirect_refused":bool}
//        or {"transport_error":text}
//   {"kind":"smtp","host":...,"port":N,"tls_mode":...,"sender":...,"username":...,"password":...,
//    "connect_timeout_ms":N,"io_timeout_ms":N,"overall_timeout_ms":N,"max_line_bytes":N,"max_reply_lines":N}
//     -> {"ok":text} or {"error":text}
//
// Secrets travel in the request only: never on a command line, and the
// answers carry them redacted like the in-process results. Bodies are raw
// bytes, hence base64.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "provisioner/validation/http_client.hpp"
#include "provisioner/validation/smtp_probe.hpp"

namespace tovi::live_check {

struct HttpCheck {
  provisioner::HttpGetRequest request;
  provisioner::HttpClientOptions options;
};

struct SmtpCheck {
  provisioner::SmtpProbeRequest request;
  provisioner::SmtpLimits limits;
};

using Request = std::variant<HttpCheck, SmtpCheck>;
// The success text or the failure text of the SMTP check.
using SmtpOutcome = std::expected<std::string, std::string>;

std::string encode_request(const HttpCheck& check);
std::string encode_request(const SmtpCheck& check);
// Nothing for text that is not exactly one request of a known kind. There is
// no reason given: it would quote a text that may hold secrets.
std::optional<Request> decode_request(std::string_view text);

std::string encode_answer(const provisioner::HttpResult& result);
std::string encode_answer(const SmtpOutcome& outcome);
// Nothing for text that is not such an answer.
std::optional<provisioner::HttpResult> decode_http_answer(std::string_view text);
std::optional<SmtpOutcome> decode_smtp_answer(std::string_view text);

}  // namespace tovi::live_check
