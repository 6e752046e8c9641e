#pragma once

#include <expected>

#include "local_api/api_error.hpp"
#include "local_api/http/http_types.hpp"
#include "local_api/service.hpp"

namespace tovi::api {

inline constexpr std::size_t kMaxSetupTokenBytes = 256;
// A configured token shorter than this is warned about at start-up: even at
// two checks a second, a short one falls to guessing in days.
inline constexpr std::size_t kShortSetupTokenBytes = 12;

// Every writing request must carry "x-tovi-local-write: setup-ui" and, when
// the device has a setup token, that token in "x-tovi-setup-token". While
// wrong tokens keep coming, a token beyond the rate of TokenAttempts is not
// checked: 429 with "retry-after".
std::expected<void, ApiError> require_write_access(const LocalApiService& service,
                                                   const HttpRequest& request);

}  // namespace tovi::api
