#pragma once

// The live check of an email gateway: talk to its outgoing mail server as far
// as a login (greeting, EHLO, STARTTLS or implicit TLS, AUTH PLAIN or LOGIN,
// QUIT) and send no mail. Plain sockets with OpenSSL on top; the server name
// is sent (SNI) and verified against the default trust store. The dialogue
// runs in the helper program tovi-live-check, started for each check; the
// reply reader below is the helper's (live_check/smtp_reply.cpp), declared
// here for its tests and the fuzz target.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovi::provisioner {

inline constexpr std::string_view kSmtpClientHostName = "tovi-hermes.local";

struct SmtpLimits {
  std::chrono::milliseconds connect_timeout{8000};
  // Each single read and write on the socket.
  std::chrono::milliseconds io_timeout{8000};
  // The whole dialogue, so a server that trickles bytes cannot hold the probe.
  std::chrono::milliseconds overall_timeout{60000};
  // A reply line longer than this (its line ending included), or a reply of
  // more lines, ends the probe: memory stays bounded whatever the server sends.
  std::size_t max_line_bytes = 4096;
  std::size_t max_reply_lines = 512;
};

struct SmtpProbeRequest {
  std::string host;
  std::uint16_t port = 0;
  // "none", "starttls" or "tls".
  std::string tls_mode;
  std::string sender;
  std::string username;
  std::string password;
};

// One complete server reply.
struct SmtpResponse {
  // Every line as received, without its line ending.
  std::vector<std::string> lines;
  // The status code of the last line.
  std::uint16_t code = 0;
};

// The reading side of the dialogue: lines out of the byte stream, replies out
// of lines, within the limits. Kept apart from the socket so that it can be
// fed from memory.
class SmtpReplyReader {
 public:
  // Fills up to `len` bytes of `buf`: the count (0 at the end of the stream)
  // or the description of the failure.
  using Source = std::function<std::expected<std::size_t, std::string>(char* buf, std::size_t len)>;

  SmtpReplyReader(Source source, const SmtpLimits& limits) : source_(std::move(source)), limits_(limits) {}

  // Drops whatever was read ahead: bytes that arrived before a TLS handshake
  // must not be taken as if they came through it.
  void discard() { begin_ = end_ = 0; }

  // The next complete reply, or why there is none.
  std::expected<SmtpResponse, std::string> read_reply();

 private:
  // One line with its line feed, or what came before the end of the stream
  // (empty when nothing did). The line feed included, it must fit in
  // max_line_bytes.
  std::expected<std::string, std::string> read_line();

  Source source_;
  SmtpLimits limits_;
  std::array<char, 8192> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Why the probe did not log in: the dialogue's failure message, or, with
// `helper_failed` set, "live check helper failed: ..." when the helper gave
// no answer (see run_live_check_helper), and the server may never have been
// reached.
struct SmtpProbeError {
  std::string text;
  bool helper_failed = false;
};

// "Validated SMTP connectivity and AUTH PLAIN authentication for sender '{}'."
// (or AUTH LOGIN), or why not. No text carries the password or the encoded
// credentials. Blocks for the whole dialogue; only name resolution is not
// bound by `overall_timeout`.
std::expected<std::string, SmtpProbeError> validate_smtp_gateway(const SmtpProbeRequest& request,
                                                                 const SmtpLimits& limits = {});

// The capabilities of a 250 reply to EHLO: each line after its first four
// characters, trimmed, empty ones dropped.
std::vector<std::string> smtp_capabilities(const SmtpResponse& ehlo_reply);

// "PLAIN" or "LOGIN" from the first capability that begins with "AUTH "
// (case-sensitive; its words upper-cased), PLAIN preferred; empty when neither.
std::string_view smtp_auth_mechanism(const std::vector<std::string>& capabilities);

}  // namespace tovi::provisioner
