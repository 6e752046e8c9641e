/*
 * These tests cover the write guard of the local API and the errors it returns.
 * require_write_access first needs a marker header with the exact value "setup-ui". Only when a
 * setup token is configured does it then need a matching token header, and every refusal is a 401
 * carrying a fixed message. A running test server shows that repeated wrong tokens are throttled
 * with 429 responses and are logged without the token text. The last test maps device and storage
 * errors to statuses, messages and a JSON error body.
 */
#include <gtest/gtest.h>

#include "local_api/write_access.hpp"

#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

using namespace tovi::api;

// The token is the only input that varies; nullopt means the service has no setup token
// configured.
LocalApiService service_with(std::optional<std::string> token) {
  tovi::test::TempDir dir;
  return LocalApiService(dir / "s", dir / "d", dir / "x", dir / "p", std::move(token));
}

// The rows trace the guard's order. A missing marker is reported before anything about the token,
// even when a token is configured. The marker value must match exactly: different case, an empty
// value, a leading space and a trailing 0x80 byte are all invalid. Header names match in any case,
// and where a header repeats, only its first occurrence counts.
TEST(WriteAccess, GuardStepsInOrder) {
  const std::string token = "t0k3n-value";
  struct Case {
    std::optional<std::string> configured;
    Headers headers;
    std::optional<std::string> error;  // nothing: access granted
  };
  const Case cases[] = {
      {std::nullopt, {}, "missing local setup write header"},
      {token, {}, "missing local setup write header"},
      {std::nullopt, {{"x-tovi-local-write", "Setup-UI"}}, "invalid local setup write header"},
      {std::nullopt, {{"x-tovi-local-write", ""}}, "invalid local setup write header"},
      {std::nullopt, {{"x-tovi-local-write", " setup-ui"}}, "invalid local setup write header"},
      {std::nullopt, {{"x-tovi-local-write", "setup-ui\x80"}}, "invalid local setup write header"},
      {std::nullopt, {{"X-Tovi-Local-Write", "setup-ui"}}, std::nullopt},
      // The first occurrence counts.
      {std::nullopt, {{"x-tovi-local-write", "setup-ui"}, {"x-tovi-local-write", "nope"}}, std::nullopt},
      {std::nullopt, {{"x-tovi-local-write", "nope"}, {"x-tovi-local-write", "setup-ui"}},
       "invalid local setup write header"},
      // Without a configured token the token header is not looked at.
      {std::nullopt, {{"x-tovi-local-write", "setup-ui"}, {"x-tovi-setup-token", "junk"}}, std::nullopt},
      {token, {{"x-tovi-local-write", "setup-ui"}}, "missing setup session token"},
      {token, {{"x-tovi-local-write", "setup-ui"}, {"x-tovi-setup-token", token}}, std::nullopt},
      {token, {{"x-tovi-local-write", "setup-ui"}, {"X-TOVI-SETUP-TOKEN", token}}, std::nullopt},
      {token, {{"x-tovi-local-write", "setup-ui"}, {"x-tovi-setup-token", token.substr(1)}},
       "invalid setup session token"},
      {token, {{"x-tovi-local-write", "setup-ui"}, {"x-tovi-setup-token", token + "\x80"}},
       "invalid setup session token"},
      {token, {{"x-tovi-local-write", "setup-ui"}, {"x-tovi-setup-token", ""}}, "invalid setup session token"},
      {token,
       {{"x-tovi-local-write", "setup-ui"}, {"x-tovi-setup-token", token}, {"x-tovi-setup-token", "other"}},
       std::nullopt},
      // An empty configured token can never be matched.
      {"", {{"x-tovi-local-write", "setup-ui"}, {"x-tovi-setup-token", ""}}, "invalid setup session token"},
      {"", {{"x-tovi-local-write", "setup-ui"}}, "missing setup session token"},
  };
  for (const auto& c : cases) {
    const LocalApiService service = service_with(c.configured);
    HttpRequest request;
    request.headers = c.headers;
    // The result converts to true on success; on failure error() holds an ApiError with status and
    // message.
    const auto result = require_write_access(service, request);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().status, 401);
      EXPECT_EQ(result.error().message, *c.error);
    } else {
      // gtest evaluates the streamed message only when the check fails, so error() is read only
      // when the result holds an error.
      EXPECT_TRUE(result) << result.error().message;
    }
  }
}

// The cap applies to both sides. 256 bytes are accepted, but 257 bytes are refused even when they
// equal the configured token, and a 257-byte guess is refused against a 256-byte token.
TEST(WriteAccess, TokenLengthCapIs256Bytes) {
  const std::string at_cap(256, 'a');
  const std::string over_cap(257, 'a');
  for (const auto& [configured, presented, granted] :
       std::vector<std::tuple<std::string, std::string, bool>>{
           {at_cap, at_cap, true}, {over_cap, over_cap, false}, {at_cap, over_cap, false}}) {
    const LocalApiService service = service_with(configured);
    HttpRequest request;
    request.headers = {{"x-tovi-local-write", "setup-ui"}, {"x-tovi-setup-token", presented}};
    EXPECT_EQ(require_write_access(service, request).has_value(), granted) << presented.size();
  }
}

// The first ten wrong guesses are all checked and answered 401. A 1.2 s burst then shows that
// further checks are throttled with 429. A request with no token is still answered 401, and the
// right token, retried every 100 ms for up to 3 s, gets 200. The log must mention the repeated
// wrong tokens but contain neither a guess nor the real token.
TEST(WriteAccess, GuessingTheTokenIsSlowedToTwoChecksPerSecond) {
  const std::string token = "right-token-0123456789";
  tovi::test::LogCapture logs;
  tovi::test::TestServer server({.setup_token = token});
  auto client = server.client();
  const auto save = [&](const std::string& presented) {
    return client.send_json("PUT", "/api/v1/setup/draft", "{}", tovi::test::write_headers(presented));
  };

  for (int i = 0; i < 10; ++i) {
    const auto r = save(fmt::format("guess-{}", i));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"invalid setup session token"})");
  }
  // Guesses as fast as the client can send them: at most two a second are
  // checked, the rest refused unchecked. (The exact schedule is tested on a
  // clock of the test's own.)
  int checked = 0;
  // Only the last refusal is kept, since every 429 must carry the same body and headers.
  std::optional<tovi::test::ClientResponse> refused;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
       std::chrono::steady_clock::now() < until;) {
    auto r = save("guess-again");
    if (r.status == 429) {
      refused = std::move(r);
    } else {
      EXPECT_EQ(r.status, 401);
      ++checked;
    }
  }
  // At two checks a second, the 1.2 s window leaves room for at most three checks, for example
  // near 0, 0.5 and 1.0 s.
  EXPECT_LE(checked, 3);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->body, R"({"error":"too many setup token attempts; try again in 1 s"})");
  EXPECT_EQ(refused->header("retry-after"), "1");
  EXPECT_EQ(refused->header("cache-control"), "no-store");
  // Without a token nothing is checked, so nothing is refused for the rate.
  EXPECT_EQ(client.send_json("PUT", "/api/v1/setup/draft", "{}").status, 401);

  // The right token gets through at its turn.
  int status = 429;
  // Up to 30 tries 100 ms apart give the throttle about 3 s to allow the next check.
  for (int i = 0; i < 30 && status == 429; ++i) {
    status = save(token).status;
    if (status == 429) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 200);

  const std::string text = logs.text();
  EXPECT_NE(text.find("repeated wrong setup tokens"), std::string::npos) << text;
  // The "guess-" prefix matches every guessed token, so one search covers all of them.
  for (const std::string& presented : {std::string("guess-"), token}) {
    EXPECT_EQ(text.find(presented), std::string::npos) << text;
  }
}

// Validation errors map to 400 with the bare message. Io maps to 500 with an "I/O error: " prefix,
// and Bluetooth gets a "Bluetooth error: " prefix. Storage JSON errors map to 500 with the raw
// message. storage_error_for_path says "update" for Io and "serialize" for Json, and
// error_response wraps a message as {"error":...}.
TEST(ApiErrorConversion, DeviceAndStorageErrors) {
  using tovi::common::DeviceError;
  const auto validation = ApiError::from_device({DeviceError::Kind::Validation, "x"});
  EXPECT_EQ(validation.status, 400);
  EXPECT_EQ(validation.message, "x");
  const auto io = ApiError::from_device({DeviceError::Kind::Io, "No such file or directory (os error 2)"});
  EXPECT_EQ(io.status, 500);
  EXPECT_EQ(io.message, "I/O error: No such file or directory (os error 2)");
  const auto bt = ApiError::from_device({DeviceError::Kind::Bluetooth, "down"});
  EXPECT_EQ(bt.message, "Bluetooth error: down");
  const auto storage = ApiError::from_storage({tovi::common::StorageErrorKind::Json, "missing field `x`"});
  EXPECT_EQ(storage.status, 500);
  EXPECT_EQ(storage.message, "missing field `x`");
  EXPECT_EQ(storage_error_for_path("/a/b.json", {tovi::common::StorageErrorKind::Io, "denied"}),
            "failed to update /a/b.json: denied");
  EXPECT_EQ(storage_error_for_path("/a/b.json", {tovi::common::StorageErrorKind::Json, "bad"}),
            "failed to serialize /a/b.json: bad");
  EXPECT_EQ(error_response({401, "missing setup session token"}).body, R"({"error":"missing setup session token"})");
}

}  // namespace
