/*
 * Decides whether a request may change anything. The fixed write header is checked first. Only
 * when the service has a setup token is the token header then checked, under the service's
 * TokenAttempts. Each refusal comes back as an ApiError, and success is an empty expected.
 */
#include "local_api/write_access.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "security/constant_time.hpp"

namespace tovi::api {

namespace {

// Header text: visible ASCII, spaces and tabs only.
bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

}  // namespace

std::expected<void, ApiError> require_write_access(const LocalApiService& service,
                                                   const HttpRequest& request) {
  // A missing header and a wrong one give different messages, so a client can tell which case it
  // hit.
  const auto write = request.header("x-tovi-local-write");
  if (!write) return std::unexpected(ApiError::unauthorized("missing local setup write header"));
  // Bytes outside header text are refused before the comparison, together with any value other
  // than the exact "setup-ui".
  if (!is_header_text(*write) || *write != "setup-ui") {
    return std::unexpected(ApiError::unauthorized("invalid local setup write header"));
  }
  const auto& expected_token = service.setup_token();
  // With no configured token, the write header alone grants access.
  if (!expected_token) return {};
  const auto token = request.header("x-tovi-setup-token");
  if (!token) return std::unexpected(ApiError::unauthorized("missing setup session token"));
  TokenAttempts& attempts = service.token_attempts();
  // The refusal is checked before the token is looked at, so a refused attempt is never recorded.
  // The wait's count becomes both the message number and retry_after_seconds.
  if (const auto wait = attempts.refusal()) {
    const auto seconds = static_cast<std::uint32_t>(wait->count());
    return std::unexpected(ApiError{.status = 429,
                                    .message = fmt::format("too many setup token attempts; try again in {} s", seconds),
                                    .retry_after_seconds = seconds});
  }
  // constant_time_eq is reached only for non-empty header text of at most kMaxSetupTokenBytes.
  // Every outcome, including a success, is then passed to record.
  const bool accepted = is_header_text(*token) && !token->empty() && token->size() <= kMaxSetupTokenBytes &&
                        security::constant_time_eq(*token, *expected_token);
  attempts.record(accepted);
  if (!accepted) return std::unexpected(ApiError::unauthorized("invalid setup session token"));
  return {};
}

}  // namespace tovi::api
