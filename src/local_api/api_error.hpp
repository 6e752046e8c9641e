#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/device_error.hpp"
#include "common/json_files.hpp"
#include "local_api/http/http_types.hpp"

namespace tovi::api {

// The error every handler reports; answered as {"error": message}.
struct ApiError {
  std::uint16_t status = 500;
  std::string message;
  // Sent as "retry-after" when set.
  std::optional<std::uint32_t> retry_after_seconds = std::nullopt;

  static ApiError bad_request(std::string message) { return {400, std::move(message)}; }
  static ApiError unauthorized(std::string message) { return {401, std::move(message)}; }
  static ApiError conflict(std::string message) { return {409, std::move(message)}; }
  static ApiError internal(std::string message) { return {500, std::move(message)}; }

  // Validation is the caller's fault (400, bare text); everything else is 500
  // with the error's display text.
  static ApiError from_device(const common::DeviceError& e);
  // 500 with the carried error's text, no path.
  static ApiError from_storage(const common::StorageError& e);
};

using ApiStorageError = common::StorageError;

// "failed to update <path>: <io error>" / "failed to serialize <path>: <json error>".
std::string storage_error_for_path(const std::filesystem::path& path, const ApiStorageError& e);

HttpResponse error_response(const ApiError& e);

}  // namespace tovi::api
