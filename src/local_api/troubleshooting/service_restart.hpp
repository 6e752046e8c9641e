#pragma once

// Restarting one unit of the troubleshooting table. This service's own
// restart is handed to systemd with a delay, so the answer still leaves.

#include <string>

#include "common/json.hpp"
#include "local_api/http/router.hpp"
#include "local_api/service.hpp"
#include "local_api/troubleshooting/service_health.hpp"

namespace tovi::api {

struct TroubleshootingServiceRestartRequest {
  std::string unit;
};

inline constexpr std::string_view kLocalApiUnit = "tovi-hermes-local-api.service";
inline constexpr std::string_view kDelayedRestartUnitPrefix = "tovi-hermes-local-api-delayed-restart-";

std::string restart_troubleshooting_service_message(const TroubleshootingServiceSpec& spec);

// POST /api/v1/troubleshooting/restart-service. The commands run on the
// background workers; the answer comes when they are done.
Handler post_restart_troubleshooting_service(LocalApiService service);

}  // namespace tovi::api

template <>
struct tovi::json::Decoder<tovi::api::TroubleshootingServiceRestartRequest> {
  static tovi::api::TroubleshootingServiceRestartRequest decode(const Node& n);
};
