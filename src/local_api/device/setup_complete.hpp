#pragma once

#include <expected>

#include "local_api/api_error.hpp"
#include "local_api/service.hpp"

namespace tovi::api {

// Marks setup complete in the device state file and writes the
// bootstrap-complete marker. The state file must already exist.
std::expected<void, ApiError> persist_setup_complete(const LocalApiService& service);

}  // namespace tovi::api
