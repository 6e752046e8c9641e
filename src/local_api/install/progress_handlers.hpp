#pragma once

#include "local_api/http/http_types.hpp"
#include "local_api/service.hpp"

namespace tovi::api {

// The current progress record as JSON.
HttpResponse get_install_progress(const LocalApiService& service, const HttpRequest& request);

// Server-sent events: the current record at once, then one event per change,
// and a keep-alive comment after each quiet interval.
HttpResponse stream_install_progress(const LocalApiService& service, const HttpRequest& request);

}  // namespace tovi::api
