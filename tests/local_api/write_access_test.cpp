#include <gtest/gtest.h>

#include "local_api/write_access.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tovi::api;

LocalApiService service_with(std::optional<std::string> token) {
  tovi::test::TempDir dir;
  return LocalApiService(dir / "s", dir / "d", dir / "x", dir / "p", std::move(token));
}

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
    const auto result = require_write_access(service, request);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().status, 401);
      EXPECT_EQ(result.error().message, *c.error);
    } else {
      EXPECT_TRUE(result) << result.error().message;
    }
  }
}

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
