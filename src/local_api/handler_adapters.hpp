#pragma once

// Glue between handler functions and the route table.

#include <expected>
#include <utility>

#include "common/json.hpp"
#include "local_api/api_error.hpp"
#include "local_api/http/json_body.hpp"
#include "local_api/http/router.hpp"
#include "local_api/service.hpp"

namespace tovi::api {

// fn(service, request) -> HttpResponse
template <class F>
Handler plain_handler(LocalApiService service, F fn) {
  return answer_now([service = std::move(service), fn](HttpRequest& request) { return fn(service, request); });
}

// fn(service, request, T body) -> HttpResponse; the body is decoded (and
// refused in plain text) before fn runs.
template <class T, class F>
Handler json_handler(LocalApiService service, F fn) {
  return answer_now([service = std::move(service), fn](HttpRequest& request) -> HttpResponse {
    auto body = decode_json_body<T>(request);
    if (!body) return std::move(body.error());
    return fn(service, request, std::move(*body));
  });
}

// 200 with the value as compact JSON, or the error body.
inline HttpResponse json_result(const std::expected<json::Json, ApiError>& result) {
  if (!result) return error_response(result.error());
  return HttpResponse::json(200, json::to_compact(*result));
}

}  // namespace tovi::api
