#pragma once

#include <expected>

#include "local_api/api_error.hpp"
#include "local_api/http/http_types.hpp"
#include "local_api/service.hpp"

namespace tovi::api {

inline constexpr std::size_t kMaxSetupTokenBytes = 256;

// Every writing request must carry "x-tovi-local-write: setup-ui" and, when
// the device has a setup token, that token in "x-tovi-setup-token".
std::expected<void, ApiError> require_write_access(const LocalApiService& service,
                                                   const HttpRequest& request);

}  // namespace tovi::api
