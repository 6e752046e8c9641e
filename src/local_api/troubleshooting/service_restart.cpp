/*
 * Handles the POST that restarts one unit from the troubleshooting table. The handler decodes the
 * body, checks write access and recovery availability, and looks the unit up in
 * kTroubleshootingServices. It then posts the systemctl work to a background worker, which calls
 * `respond` when the work is done. A reset-failed runs first, with its result ignored. The local
 * API's own unit is restarted through a transient systemd-run timer, so this answer can go out
 * before the process stops, while every other unit gets a non-blocking systemctl restart. Success
 * answers 202 with restart_troubleshooting_service_message's text.
 */
#include "local_api/troubleshooting/service_restart.hpp"

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/logging.hpp"
#include "local_api/background.hpp"
#include "local_api/http/json_body.hpp"
#include "local_api/recovery/runners.hpp"
#include "local_api/troubleshooting/service_health.hpp"
#include "local_api/write_access.hpp"

// The body must be an object with a "unit" string.
tovi::api::TroubleshootingServiceRestartRequest
tovi::json::Decoder<tovi::api::TroubleshootingServiceRestartRequest>::decode(const Node& n) {
  return {.unit = n.object().required<std::string>("unit")};
}

namespace tovi::api {

// BLE onboarding and the local API have their own wording; every other unit gets a message built
// from its label.
std::string restart_troubleshooting_service_message(const TroubleshootingServiceSpec& spec) {
  if (spec.unit == "tovi-hermes-ble.service") {
    return "Restart requested for BLE onboarding. The Pi will resume advertising after the service settles while "
           "this browser session stays on the current LAN path.";
  }
  if (spec.unit == kLocalApiUnit) {
    return "Restart requested for Local setup API. The page may briefly lose contact while the delayed reconnect "
           "handoff completes.";
  }
  return fmt::format("Restart requested for {}. Give the device a moment to settle, then refresh diagnostics.",
                     spec.label);
}

namespace {

HttpResponse restart(const LocalApiService& service, const TroubleshootingServiceSpec& spec) {
  const auto& rc = service.recovery();
  const auto limit = rc.restart_command_limit;
  const std::string unit(spec.unit);
  // Clears a failed state on the unit before the restart. Its outcome does not affect the
  // response.
  run_best_effort_command(service, rc.systemctl_program, {"reset-failed", unit}, limit);
  if (spec.unit == kLocalApiUnit) {
    // The current Unix seconds make the transient unit's name differ between requests made in
    // different seconds.
    const std::string transient = fmt::format("{}{}", kDelayedRestartUnitPrefix, common::now_unix_seconds());
    // systemd-run starts a oneshot transient unit that runs the restart three seconds after
    // activation, with --collect unloading it afterwards. Only a failure to schedule that unit is
    // reported here.
    auto scheduled = run_required_command(service, rc.systemd_run_program,
                                          {"--unit", transient, "--collect", "--service-type=oneshot", "--on-active",
                                           "3s", rc.systemctl_program, "--no-block", "restart", unit},
                                          limit);
    if (!scheduled) {
      return error_response(ApiError::internal(
          fmt::format("failed to schedule delayed restart for {}: {}", spec.unit, scheduled.error().message)));
    }
  } else if (auto restarted =
                 run_required_command(service, rc.systemctl_program, {"--no-block", "restart", unit}, limit);
             !restarted) {
    return error_response(
        ApiError::internal(fmt::format("failed to restart {}: {}", spec.unit, restarted.error().message)));
  }
  log::info("tovi_local_api", "troubleshooting restart requested", {{"unit", unit}});
  return recovery_action_response(202, restart_troubleshooting_service_message(spec));
}

}  // namespace

// Checks run in this order: body decode, write access, recovery availability, unit lookup. An
// unsupported unit is rejected only after access has been granted.
Handler post_restart_troubleshooting_service(LocalApiService service) {
  return [service = std::move(service)](HttpRequest& request, Responder respond) {
    auto body = decode_json_body<TroubleshootingServiceRestartRequest>(request);
    if (!body) return respond(std::move(body.error()));
    if (auto access = require_write_access(service, request); !access) return respond(error_response(access.error()));
    // A check, not a lock: the restart only hands systemd a request, so a
    // second restart or an install start may go ahead beside it.
    if (auto admission = ensure_recovery_available(service); !admission) {
      return respond(error_response(admission.error()));
    }
    auto spec = troubleshooting_service_spec_by_unit(body->unit);
    if (!spec) {
      return respond(error_response(
          ApiError::bad_request(fmt::format("unsupported troubleshooting service unit: {}", body->unit))));
    }
    // The handler returns without responding. The background task owns copies of service, spec and
    // respond, and answers once the commands finish.
    background::post_waiting([service, spec = *spec, respond]() mutable { respond(restart(service, spec)); });
  };
}

}  // namespace tovi::api
