#pragma once

// The GET of the live checks itself, as tovi-live-check runs it: libcurl, a
// fresh handle for each request, certificate verification on. What it does
// and answers is described with provisioner::http_get, which hands its
// requests to that program.

#include "provisioner/validation/http_client.hpp"

namespace tovi::live_check {

provisioner::HttpResult perform_http_get(const provisioner::HttpGetRequest& request,
                                         const provisioner::HttpClientOptions& options = {});

}  // namespace tovi::live_check
