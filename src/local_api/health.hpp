#pragma once

#include "local_api/http/http_types.hpp"
#include "local_api/service.hpp"

namespace tovi::api {

// 204, no body, touches nothing.
HttpResponse health_check(const LocalApiService& service, const HttpRequest& request);

}  // namespace tovi::api
