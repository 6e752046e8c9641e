#pragma once

// Clearing the staged configuration (at once, inside the request) and the
// selective runtime cleanup (in the background): the device goes back towards
// a clean setup without losing its network connection.

#include <string>

#include "common/json.hpp"
#include "local_api/http/http_types.hpp"
#include "local_api/recovery/runners.hpp"
#include "local_api/service.hpp"

namespace tovi::api {

struct RuntimeCleanupRequest {
  bool clear_runtime_artifacts = false;
  bool clear_runtime_diagnostics = false;
  bool clear_staged_config = false;
};

// The unit names runtime cleanup stops and starts; fixed, whatever the
// provisioner was told to call its gateway unit.
inline constexpr std::string_view kManagedGatewayUnit = "tovi-hermes-gateway.service";
inline constexpr std::string_view kRuntimeHealthDaemonUnit = "tovi-hermes-daemon.service";

std::string runtime_cleanup_progress_detail(const RuntimeCleanupRequest& r);
std::string runtime_cleanup_response_message(const RuntimeCleanupRequest& r);
std::string runtime_cleanup_completion_detail(const RuntimeCleanupRequest& r);

// POST /api/v1/recovery/clear-staged-config
HttpResponse post_clear_staged_config(const LocalApiService& service, const HttpRequest& request);

// POST /api/v1/recovery/runtime-cleanup
HttpResponse post_runtime_cleanup(const LocalApiService& service, const HttpRequest& request,
                                  RuntimeCleanupRequest body);

// The work after the delay: stops, removals and restarts of the selected
// parts. Gives the final record to write.
std::expected<InstallProgress, FactoryResetError> perform_runtime_cleanup(const LocalApiService& service,
                                                                          const RuntimeCleanupRequest& r);

}  // namespace tovi::api

template <>
struct tovi::json::Decoder<tovi::api::RuntimeCleanupRequest> {
  static tovi::api::RuntimeCleanupRequest decode(const Node& n);
};
