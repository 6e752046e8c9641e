#pragma once

// The small blocking HTTP client of the live checks (LLM provider listing,
// Telegram and Discord lookups): one GET, certificate verification on, one
// time limit over the whole exchange. The exchange itself runs in the helper
// program tovi-live-check (libcurl), started for each request, so the service
// never loads libcurl and its TLS stack.
//
// Credentials travel in headers and, for Telegram, in the URL path, so three
// rules keep them where the user sent them: a URL must name its scheme (http
// or https), redirects are followed only within the origin the user named,
// and every error text handed back has the request's secret values replaced
// by "<redacted>". The body comes back as received, so that what is compared
// is what the server sent; whoever shows a part of it redacts that part.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/redaction.hpp"

namespace tovi::provisioner {

using common::kRedactedText;
using common::redact_secrets;

inline constexpr std::chrono::milliseconds kHttpRequestTimeout{8000};
inline constexpr int kHttpMaxRedirects = 5;
// Listings are a few hundred KiB at most; anything far larger is not an answer.
inline constexpr std::size_t kHttpMaxBodyBytes = 16 * 1024 * 1024;
inline constexpr std::string_view kOffOriginRedirectText = "redirected to another host";
// A URL without its scheme would be sent by guessing "http://", in the clear.
inline constexpr std::string_view kMissingSchemeText = "URL must start with https:// or http://; nothing was sent";

struct HttpClientOptions {
  // Connect, send, redirects and receive together. Tests shorten it.
  std::chrono::milliseconds timeout = kHttpRequestTimeout;
};

struct HttpGetRequest {
  // Used as given: never encoded or normalised.
  std::string url;
  // Sent in this order, after nothing of the client's own (no User-Agent
  // unless one is listed here).
  std::vector<std::pair<std::string, std::string>> headers;
  // Values that must not appear in any text the client returns.
  std::vector<std::string> secrets;
};

struct HttpResponse {
  // The status of the last answer received (a 3xx when an off-origin redirect
  // was refused).
  std::uint16_t status = 0;
  // Raw bytes as received: redact before showing any of it. Empty when
  // `body_error` is set. For a refused redirect: "redirected to another host".
  std::string body;
  // The body could not be read to its end (connection lost mid-body, time
  // limit, larger than kHttpMaxBodyBytes): curl's description, secrets redacted.
  std::optional<std::string> body_error;
  // A redirect to another scheme, host or port, which was not followed.
  bool redirect_refused = false;

  // Status 400 or above, or a refused redirect.
  bool is_http_error() const { return status >= 400 || redirect_refused; }
};

// The exchange failed before any status arrived (resolve, connect, TLS, time
// limit, too many redirects, a URL without its scheme): curl's own
// description, secrets redacted and never the request URL. Or the helper gave
// no answer: "live check helper failed: ..." (see run_live_check_helper)
// with `helper_failed` set; then no request may have been made at all.
struct HttpTransportError {
  std::string text;
  bool helper_failed = false;
};

using HttpResult = std::expected<HttpResponse, HttpTransportError>;

HttpResult http_get(const HttpGetRequest& request, const HttpClientOptions& options = {});

// --- The helper program that runs the live checks ---

inline constexpr std::string_view kLiveCheckBinVariable = "TOVI_HERMES_LIVE_CHECK_BIN";
inline constexpr std::string_view kLiveCheckBinName = "tovi-live-check";
// Where the package puts it; used only when the service cannot tell where
// its own executable is.
inline constexpr std::string_view kPackagedLiveCheckBin = "/usr/lib/tovi-hermes/tovi-live-check";
// How long the helper may take beyond the check's own time limit (start-up,
// answer, exit) before it is killed.
inline constexpr std::chrono::milliseconds kLiveCheckHelperGrace{5000};

// TOVI_HERMES_LIVE_CHECK_BIN when set (trimmed; a name without a slash is
// searched on PATH when run), otherwise tovi-live-check in the directory of
// the running executable.
std::filesystem::path live_check_helper_path();

// Runs the helper with `request` on its standard input and returns its
// standard output, or "live check helper failed: {why}" when it could not be
// started, was killed at `time_limit` or did not exit with 0. The text never
// quotes the request or anything the helper wrote.
std::expected<std::string, std::string> run_live_check_helper(const std::string& request,
                                                              std::chrono::milliseconds time_limit);

// The text when the helper's output is not an answer.
inline constexpr std::string_view kLiveCheckUnreadableAnswer = "live check helper failed: unreadable answer";

}  // namespace tovi::provisioner
