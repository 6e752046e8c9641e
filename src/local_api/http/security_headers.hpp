#pragma once

#include "local_api/http/http_types.hpp"

namespace tovi::api {

// Puts the seven fixed security headers on an answer, in order, replacing
// any value of the same name. Applied to every answer the server sends.
void local_api_security_headers(HttpResponse& response);

}  // namespace tovi::api
