#pragma once

#include <string_view>

#include "local_api/http/http_types.hpp"

namespace tovi::api {

// Sets the headers every answer carries, replacing any the handler set.
void local_api_security_headers(HttpResponse& response);

// The same headers as they go on the wire, each "name: value\r\n", in the
// order local_api_security_headers appends them.
std::string_view local_api_security_header_lines();

// Whether local_api_security_headers sets this header (any case).
bool is_local_api_security_header(std::string_view name);

}  // namespace tovi::api
