/*
 * Writes an HTTP/1.x status line and header block into a string, in the form Beast's serializer
 * gives, from an answer held in memory. append_response_head first refuses answers that set
 * framing headers themselves. It then writes the status line, the handler's headers grouped by
 * name, and the fixed security header lines. Last come Connection and the body framing that the
 * caller chose. The caller owns `out`.
 */
#include "local_api/http/response_head.hpp"

#include <boost/beast/http/status.hpp>

#include <charconv>

#include "local_api/http/security_headers.hpp"

namespace tovi::api {

namespace {

// This writer emits these three itself from keep_alive and framing, so an answer that sets any of
// them is left to the other path.
bool managed_by_serializer(std::string_view name) {
  return header_name_equals(name, "connection") || header_name_equals(name, "content-length") ||
         header_name_equals(name, "transfer-encoding");
}

// Beast drops optional white space around values.
std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Values lose surrounding spaces and tabs, as Beast stores them; names go out spelled as the
// handler wrote them.
void append_field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(trimmed(value)).append("\r\n");
}

}  // namespace

bool append_response_head(std::string& out, const HttpResponse& answer, unsigned version, bool keep_alive,
                          HeadFraming framing) {
  // Runs before anything is appended, which is what keeps `out` untouched when false is returned.
  for (const auto& [name, value] : answer.headers) {
    if (managed_by_serializer(name)) return false;
  }
  const unsigned code = answer.status;
  // Built digit by digit: version 11 gives "HTTP/1.1 " and status 404 gives "404 "; this holds for
  // a version below 100 and a three-digit status.
  const char status_line[] = {'H',
                              'T',
                              'T',
                              'P',
                              '/',
                              static_cast<char>('0' + version / 10),
                              '.',
                              static_cast<char>('0' + version % 10),
                              ' ',
                              static_cast<char>('0' + code / 100),
                              static_cast<char>('0' + code / 10 % 10),
                              static_cast<char>('0' + code % 10),
                              ' '};
  out.append(status_line, sizeof status_line);
  // obsolete_reason gives the standard reason phrase for the code, e.g. "Not Found" for 404.
  out.append(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code))).append("\r\n");

  // A name seen before was written with the first of its kind.
  const auto& headers = answer.headers;
  // For headers [a, b, a], i=0 writes both a's, i=1 writes b, and i=2 is skipped because a matched
  // at j=0; grouping this way needs no extra allocation.
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::string_view name = headers[i].first;
    // Handler copies of the security headers are dropped, so the fixed lines appended below are
    // the only ones sent.
    if (is_local_api_security_header(name)) continue;
    bool written = false;
    for (std::size_t j = 0; j < i && !written; ++j) written = header_name_equals(headers[j].first, name);
    if (written) continue;
    for (std::size_t j = i; j < headers.size(); ++j) {
      if (header_name_equals(headers[j].first, name)) append_field(out, headers[j].first, headers[j].second);
    }
  }
  out.append(local_api_security_header_lines());

  // HTTP/1.0 closes by default and 1.1 keeps alive by default, so only a choice that differs from
  // the default is written.
  if (version < 11 && keep_alive) out.append("Connection: keep-alive\r\n");
  if (version >= 11 && !keep_alive) out.append("Connection: close\r\n");
  if (framing == HeadFraming::Length) {
    // Twenty characters hold the largest 64-bit size, 18446744073709551615, so to_chars cannot run
    // out of room.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, answer.body.size()).ptr;
    out.append("Content-Length: ").append(digits, end).append("\r\n");
  } else if (framing == HeadFraming::Chunked) {
    out.append("Transfer-Encoding: chunked\r\n");
  }
  out.append("\r\n");
  return true;
}

}  // namespace tovi::api
