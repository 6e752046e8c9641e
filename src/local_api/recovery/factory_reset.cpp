/*
 * Handles a factory-reset request and carries out the reset it schedules. post_factory_reset
 * checks write access, takes the recovery admission and validates the flags. Only then does it set
 * a queued record and start the background action. perform_factory_reset marks the run, clears the
 * draft, stops BLE onboarding, removes the state and bootstrap files, optionally clears the
 * network settings, and starts onboarding again. Success is reported only once a new state file
 * exists, and every failure after the stop restarts onboarding before it reaches done.
 */
#include "local_api/recovery/factory_reset.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <memory>
#include <sys/stat.h>

#include "common/clock.hpp"
#include "common/json_files.hpp"
#include "common/logging.hpp"
#include "local_api/background.hpp"
#include "local_api/write_access.hpp"

tovi::api::FactoryResetRequest tovi::json::Decoder<tovi::api::FactoryResetRequest>::decode(const Node& n) {
  const auto o = n.object();
  // Absent flags default to false, so an empty object asks for a reset that keeps the network
  // settings.
  return {.wipe_network_config = o.value_or<bool>("wipe_network_config", false),
          .force_clear_wpa_supplicant = o.value_or<bool>("force_clear_wpa_supplicant", false)};
}

namespace tovi::api {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kStateFilePoll{200};

std::string progress_detail(const FactoryResetRequest& r) {
  return r.wipe_network_config
             ? "Returning the Pi to BLE onboarding and removing tovi-managed Wi-Fi settings. The current browser "
               "session may lose contact."
             : "Returning the Pi to BLE onboarding while preserving the current network path for faster retesting.";
}

std::string response_message(const FactoryResetRequest& r) {
  return r.wipe_network_config
             ? "Factory reset accepted. The Pi is clearing staged setup, reopening BLE onboarding, and removing "
               "tovi-managed Wi-Fi credentials."
             : "Factory reset accepted. The Pi is reopening BLE onboarding while preserving the current network "
               "path for repeat testing.";
}

bool metadata_readable(const fs::path& path) {
  // Only the file's metadata is needed, so an existing file that cannot be read still counts; any
  // stat failure, a missing file included, gives false.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Polls for the new state file: now, then every 200 ms on a timer, so no
// thread waits, until it exists or the deadline passes.
void await_state_file(LocalApiService service, Clock::time_point deadline, ActionDone done) {
  try {
    const fs::path& path = service.state_path();
    // The deadline is tested before the file, so a file that appears only after the deadline is
    // reported as a timeout.
    if (Clock::now() >= deadline) {
      return done(std::unexpected(
          FactoryResetError{fmt::format("timed out waiting for {} to be recreated", path.string())}));
    }
    // Success carries the initial idle record, which becomes the final progress record.
    if (metadata_readable(path)) return done(InstallProgress::initial());
    // Each retry captures the service, deadline and callback by value, so the chain owns
    // everything it needs between polls.
    background::post_after(kStateFilePoll, [service, deadline, done] { await_state_file(service, deadline, done); });
  } catch (...) {
    // A timer task's exception would otherwise be dropped, and the action never end.
    done(std::unexpected(FactoryResetError{recovery_exception_text(std::current_exception())}));
  }
}

// With BLE onboarding stopped, and after a network wipe without its Wi-Fi
// profile, nothing can reach the device: onboarding must come back up
// whatever else failed.
void reopen_ble_onboarding(const LocalApiService& service, std::string_view what) {
  const auto& rc = service.recovery();
  log::warn("tovi_local_api", "factory reset failed after BLE onboarding was stopped; starting it again",
            {{"error", std::string(what)}, {"unit", rc.ble_service_unit}});
  // Best effort: if this start fails too, it is only logged, and the failure record still follows.
  run_best_effort_command(service, rc.systemctl_program, {"start", rc.ble_service_unit});
}

}  // namespace

HttpResponse post_factory_reset(const LocalApiService& service, const HttpRequest& request,
                                FactoryResetRequest body) {
  if (auto access = require_write_access(service, request); !access) return error_response(access.error());
  auto admission = ensure_recovery_available(service);
  if (!admission) return error_response(admission.error());
  // Admission is checked first, so a request with this mismatch is answered with a conflict while
  // another action runs.
  if (body.force_clear_wpa_supplicant && !body.wipe_network_config) {
    return error_response(
        ApiError::bad_request("force_clear_wpa_supplicant requires wipe_network_config to be enabled"));
  }
  auto started = start_background_action(service, *admission,
                                         {.state = InstallState::Queued,
                                          .step = "factory-reset-queued",
                                          .detail = progress_detail(body),
                                          .updated_at_unix = common::now_unix_seconds()},
                                         {.failure_message = "factory reset failed",
                                          .failure_step = "factory-reset-failed",
                                          .perform = [service, body](ActionDone done) {
                                            perform_factory_reset(service, body, std::move(done));
                                          }});
  if (!started) return error_response(started.error());
  // The admission is held until the queued record and the scheduled action are both in place, so
  // no other request sees one without the other.
  admission->release();
  log::info("tovi_local_api", "factory reset queued",
            {{"wipe_network_config", body.wipe_network_config ? "true" : "false"}});
  return recovery_action_response(202, response_message(body));
}

void perform_factory_reset(const LocalApiService& service, const FactoryResetRequest& r, ActionDone done) {
  const auto& rc = service.recovery();
  service.set_install_progress({.state = InstallState::Running,
                                .step = "factory-resetting",
                                .detail = progress_detail(r),
                                .updated_at_unix = common::now_unix_seconds()});
  // A failed draft clear ends the action before onboarding is stopped, so done is called directly,
  // without the restart.
  if (auto cleared = service.draft_store().clear(); !cleared) {
    return done(std::unexpected(FactoryResetError{cleared.error().message}));
  }
  // From the stop on, every way out that is not success starts BLE
  // onboarding again, before the failed record.
  ActionDone after_stop = [service, done = std::move(done)](std::expected<InstallProgress, FactoryResetError> result) {
    if (!result) reopen_ble_onboarding(service, result.error().message);
    done(std::move(result));
  };
  const auto steps = [&]() -> std::expected<void, FactoryResetError> {
    // Stop and reset-failed are best effort; their failures do not halt the reset.
    run_best_effort_command(service, rc.systemctl_program, {"stop", rc.ble_service_unit});
    run_best_effort_command(service, rc.systemctl_program, {"reset-failed", rc.ble_service_unit});
    // Removing the state file here is what lets await_state_file wait for a newly written one.
    if (auto removed = remove_file_step(service.state_path()); !removed) return removed;
    if (auto removed = remove_file_step(rc.bootstrap_complete_path); !removed) return removed;
    if (r.wipe_network_config) {
      if (auto cleared = clear_network_config(service, r); !cleared) return cleared;
    }
    // The restart is required: if it fails, after_stop tries it once more as best effort before
    // reporting.
    return run_required_command(service, rc.systemctl_program, {"start", rc.ble_service_unit});
  };
  std::expected<void, FactoryResetError> ran;
  try {
    ran = steps();
  } catch (...) {
    // An exception from any step becomes an ordinary failure, so it still passes through
    // after_stop.
    ran = std::unexpected(FactoryResetError{recovery_exception_text(std::current_exception())});
  }
  if (!ran) return after_stop(std::unexpected(std::move(ran.error())));
  // A timeout in the wait also goes through after_stop and so restarts onboarding.
  await_state_file(service, Clock::now() + rc.state_file_wait, std::move(after_stop));
}

std::expected<void, FactoryResetError> clear_network_config(const LocalApiService& service,
                                                            const FactoryResetRequest& r) {
  const auto& rc = service.recovery();
  const std::string connection(kNetworkConnectionName);
  // The connection delete and reload are best effort, but the profile file must be removed.
  run_best_effort_command(service, rc.nmcli_program, {"connection", "delete", connection});
  run_best_effort_command(service, rc.nmcli_program, {"connection", "reload"});
  if (auto removed = remove_file_step(rc.network_profile_path); !removed) return removed;

  const fs::path& wpa = rc.wpa_supplicant_conf_path;
  // With no supplicant configuration there is nothing more to clear.
  if (!metadata_readable(wpa)) return {};
  if (!r.force_clear_wpa_supplicant) {
    // Unless forced, the file is read to look for the managed marker; a read error fails the
    // reset.
    auto text = common::read_optional_file(wpa);
    if (!text) {
      return std::unexpected(FactoryResetError{fmt::format("failed to read {}: {}", wpa.string(), text.error().text)});
    }
    // Someone else's supplicant configuration is left alone, running or not.
    if (!*text || (*text)->find(kManagedWpaMarker) == std::string::npos) return {};
  }
  if (auto removed = remove_file_step(wpa); !removed) return removed;
  // The supplicant is told to reconfigure once its configuration is gone; a failure there is only
  // logged.
  run_best_effort_command(service, rc.wpa_cli_program, {"reconfigure"});
  return {};
}

}  // namespace tovi::api
