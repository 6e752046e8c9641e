// Reading a mail server's replies: pure, so that the live-check helper and
// the fuzz target share it without the socket or TLS around it.

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "provisioner/validation/smtp_probe.hpp"

namespace tovi::provisioner {

namespace {

// Formats the message and wraps it in std::unexpected, so a caller returning any std::expected<T,
// std::string> can return the result directly.
template <typename... Args>
std::unexpected<std::string> failure(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(fmt::format(format, std::forward<Args>(args)...));
}

// The six bytes isspace treats as blank in the "C" locale, tested without depending on the current
// locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Only a-z change; every other byte, UTF-8 lead and continuation bytes included, passes through
// unchanged.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The status code in the first three bytes: decimal, a leading "+" allowed.
std::optional<std::uint16_t> parse_code(std::string_view text) {
  // "+25" parses as 25; a lone "+" is empty after stripping and is rejected. The caller passes at
  // most three bytes, so the value stays at or below 999 and fits in 16 bits.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// Lines are cut from a buffer that is refilled from source_ only when used up, so bytes after a
// newline stay buffered for the next call. The returned line keeps its '\n'.
std::expected<std::string, std::string> SmtpReplyReader::read_line() {
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      auto n = source_(buffer_.data(), buffer_.size());
      if (!n) return failure("SMTP response read failed: {}", n.error());
      // End of stream returns what was gathered: an empty string when no byte arrived, or a last
      // line with no newline.
      if (*n == 0) return line;
      begin_ = 0;
      end_ = *n;
    }
    const char* const start = buffer_.data() + begin_;
    const char* const stop = buffer_.data() + end_;
    const char* const newline = std::find(start, stop, '\n');
    const bool complete = newline != stop;
    const std::size_t take = static_cast<std::size_t>(newline - start) + (complete ? 1 : 0);
    // Checked before appending, across refills and counting the '\n': with max_line_bytes 512, 512
    // bytes plus a newline make 513 and fail.
    if (line.size() + take > limits_.max_line_bytes) return failure("SMTP response line too long");
    line.append(start, take);
    begin_ += take;
    if (complete) return line;
  }
}

// Reads lines until one whose fourth byte is not '-'. The reply's code comes from that last line;
// the codes on earlier lines are checked for form only, not compared.
std::expected<SmtpResponse, std::string> SmtpReplyReader::read_reply() {
  SmtpResponse response;
  for (;;) {
    // Tested before each read, so exactly max_reply_lines lines are allowed; with a limit of 2,
    // the third read fails.
    if (response.lines.size() >= limits_.max_reply_lines) return failure("SMTP response has too many lines");
    auto line = read_line();
    if (!line) return std::unexpected(std::move(line.error()));
    // An empty result means the stream ended before any byte of this line.
    if (line->empty()) return failure("SMTP server closed the connection unexpectedly.");
    while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) line->pop_back();
    if (!common::is_valid_utf8(*line)) return failure("SMTP response read failed: stream did not contain valid UTF-8");
    // The whole line is valid UTF-8, so the first three bytes are whole
    // characters unless a fourth byte continues the third's.
    const bool whole =
        line->size() >= 3 && (line->size() == 3 || (static_cast<unsigned char>((*line)[3]) & 0xC0) != 0x80);
    // "25" fails as too short and "250" passes. "25é" also fails, because its fourth byte
    // continues the third, so the code would split a character.
    if (!whole) return failure("SMTP response line was too short: {}", *line);
    const auto code = parse_code(std::string_view(*line).substr(0, 3));
    if (!code) return failure("SMTP response line did not start with a status code: {}", *line);
    // Only '-' marks a continuation. "250 OK" and a bare "250" both end the reply.
    const bool more = line->size() > 3 && (*line)[3] == '-';
    response.lines.push_back(std::move(*line));
    if (!more) {
      response.code = *code;
      return response;
    }
  }
}

// Every line is used, the first included, with four characters skipped and the remainder trimmed.
// Lines under four bytes and lines with nothing after the skip add no entry.
std::vector<std::string> smtp_capabilities(const SmtpResponse& ehlo_reply) {
  std::vector<std::string> capabilities;
  for (const std::string& line : ehlo_reply.lines) {
    if (line.size() < 4) continue;
    // Past the code and its separator: four characters, not bytes.
    std::size_t pos = 0;
    for (int i = 0; i < 4 && pos < line.size(); ++i) {
      char32_t c = 0;
      // Forcing at least one byte per step keeps the loop moving even if decode_utf8 reports a
      // length of zero.
      pos += std::max<std::size_t>(common::decode_utf8(line, pos, c), 1);
    }
    // min keeps substr in range when the decoded lengths step past the end of the line.
    const std::string_view rest = common::trim(std::string_view(line).substr(std::min(pos, line.size())));
    if (!rest.empty()) capabilities.emplace_back(rest);
  }
  return capabilities;
}

// Looks only at the first capability that begins with "AUTH " (case-sensitive). Its mechanism
// words are matched case-insensitively. PLAIN wins over LOGIN whatever the order, so "AUTH login
// Plain" yields "PLAIN". The result views a string literal, or is empty when neither appears.
std::string_view smtp_auth_mechanism(const std::vector<std::string>& capabilities) {
  const auto auth = std::ranges::find_if(capabilities, [](const std::string& c) { return c.starts_with("AUTH "); });
  if (auth == capabilities.end()) return {};
  bool plain = false;
  bool login = false;
  std::string_view rest = std::string_view(*auth).substr(5);
  while (!rest.empty()) {
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_blank(rest[end])) ++end;
    std::string word(rest.substr(0, end));
    std::ranges::transform(word, word.begin(), ascii_upper);
    plain = plain || word == "PLAIN";
    login = login || word == "LOGIN";
    rest.remove_prefix(end);
  }
  if (plain) return "PLAIN";
  if (login) return "LOGIN";
  return {};
}

}  // namespace tovi::provisioner
