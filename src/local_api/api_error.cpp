/*
 * Converts device and storage errors into ApiError values, builds the "failed to ..." text for a
 * storage error tied to a path, and renders any ApiError as an HTTP response with a JSON body.
 */
#include "local_api/api_error.hpp"

#include "common/json.hpp"

namespace tovi::api {

ApiError ApiError::from_device(const common::DeviceError& e) {
  if (e.kind == common::DeviceError::Kind::Validation) return bad_request(e.text);
  return internal(e.display());
}

ApiError ApiError::from_storage(const common::StorageError& e) { return internal(e.text); }

std::string storage_error_for_path(const std::filesystem::path& path, const ApiStorageError& e) {
  // Only the Io kind reads "failed to update"; every other storage error kind reads "failed to
  // serialize".
  const char* verb = e.kind == common::StorageErrorKind::Io ? "failed to update " : "failed to serialize ";
  return verb + path.string() + ": " + e.text;
}

HttpResponse error_response(const ApiError& e) {
  json::Json body = json::Json::object();
  body["error"] = e.message;
  HttpResponse response = HttpResponse::json(e.status, json::to_compact(body));
  // The body is always {"error": message}; the retry-after header is added only when seconds were
  // set.
  if (e.retry_after_seconds) response.set_header("retry-after", std::to_string(*e.retry_after_seconds));
  return response;
}

}  // namespace tovi::api
