#pragma once

#include "local_api/http/router.hpp"
#include "local_api/service.hpp"

namespace tovi::api {

// The whole application: every route in table order, then the static
// interface as fallback when the service has a setup UI directory.
Router router(const LocalApiService& service);

}  // namespace tovi::api
