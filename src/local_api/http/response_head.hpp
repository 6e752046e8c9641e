#pragma once

// The status line and header block of an answer with its body in memory, as
// Beast's serializer writes it, without building a Beast message: the
// handler's headers in their order (repeated names kept together, the
// security headers' names dropped), the security headers, then "Connection"
// and "Content-Length" or "Transfer-Encoding" as the keep-alive choice and
// the body ask. Every
// answer but files and event streams goes this way, so it allocates nothing
// once `out` has grown.

#include <string>

#include "local_api/http/http_types.hpp"

namespace tovi::api {

// How the end of the body is told.
enum class HeadFraming {
  None,     // no body, no length
  Length,   // Content-Length of the answer's body
  Chunked,  // an event stream
};

// False, with `out` untouched, when the answer sets a header the serializer
// itself manages (Connection, Content-Length, Transfer-Encoding); such an
// answer must go through Beast.
bool append_response_head(std::string& out, const HttpResponse& answer, unsigned version, bool keep_alive,
                          HeadFraming framing);

}  // namespace tovi::api
