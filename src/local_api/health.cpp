/*
 * Answers liveness probes with 204 and no body, reading no state.
 */
#include "local_api/health.hpp"

namespace tovi::api {

HttpResponse health_check(const LocalApiService&, const HttpRequest&) { return HttpResponse::empty(204); }

}  // namespace tovi::api
