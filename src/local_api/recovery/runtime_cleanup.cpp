/*
 * Serves the two recovery endpoints that clear the saved setup draft or parts of the runtime.
 * Clearing the staged configuration happens inside the request while it holds the admission.
 * Runtime cleanup writes a queued record, hands perform_runtime_cleanup to
 * start_background_action, and releases the admission only once the action has started. The
 * background work handles the selected targets in a fixed order (artifacts, diagnostics, staged
 * config) and stops at the first failing step. The phrase tables keep the progress detail and the
 * response message naming the same targets in the same order.
 */
#include "local_api/recovery/runtime_cleanup.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <exception>
#include <vector>

#include "common/clock.hpp"
#include "common/json_files.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "local_api/troubleshooting/runtime_files.hpp"
#include "local_api/write_access.hpp"
#include "provisioner/paths.hpp"
#include "provisioner/runtime/systemctl.hpp"

// Each missing flag falls back to false, so an empty object decodes to a request with no target,
// which post_runtime_cleanup answers with a 400.
tovi::api::RuntimeCleanupRequest tovi::json::Decoder<tovi::api::RuntimeCleanupRequest>::decode(const Node& n) {
  const auto o = n.object();
  return {.clear_runtime_artifacts = o.value_or<bool>("clear_runtime_artifacts", false),
          .clear_runtime_diagnostics = o.value_or<bool>("clear_runtime_diagnostics", false),
          .clear_staged_config = o.value_or<bool>("clear_staged_config", false)};
}

namespace tovi::api {

namespace {

// Each target's wording twice: the progress form ("removing …") and the response form, which
// follows "The Pi will".
struct Phrases {
  std::string_view progress;
  std::string_view response;
};

constexpr Phrases kArtifacts{"removing tovi-managed Hermes runtime artifacts",
                             "remove tovi-managed Hermes runtime artifacts"};
constexpr Phrases kDiagnostics{"clearing local health, update, and cloud-sync history",
                               "clear local health, update, and cloud-sync history"};
constexpr Phrases kStagedConfig{"clearing the saved setup draft", "clear the saved setup draft"};

// The selected targets' phrases in their fixed order, joined with ", ".
std::string joined(const RuntimeCleanupRequest& r, std::string_view Phrases::*which) {
  // `which` picks the column: artifacts plus staged config with &Phrases::progress gives "removing
  // tovi-managed Hermes runtime artifacts, clearing the saved setup draft"; with no target
  // selected the result is empty.
  std::vector<std::string_view> parts;
  if (r.clear_runtime_artifacts) parts.push_back(kArtifacts.*which);
  if (r.clear_runtime_diagnostics) parts.push_back(kDiagnostics.*which);
  if (r.clear_staged_config) parts.push_back(kStagedConfig.*which);
  return fmt::format("{}", fmt::join(parts, ", "));
}

// Stamped with the current time, so each record shows when it was made.
InstallProgress record(InstallState state, std::string step, std::string detail) {
  return {.state = state,
          .step = std::move(step),
          .detail = std::move(detail),
          .updated_at_unix = common::now_unix_seconds()};
}

using Step = std::expected<void, FactoryResetError>;

// The same limit as the engine's stops: systemd may take the gateway unit's
// TimeoutStopSec=210, and a stop given up earlier leaves it still stopping
// while its tree is removed.
constexpr std::chrono::milliseconds kGatewayStopLimit = provisioner::SystemctlTimeLimits{}.stopping;

// What `systemctl is-active` prints for a unit that runs no process.
bool stopped_state(std::string_view state) { return state == "inactive" || state == "failed" || state == "unknown"; }

// The runtime goes only once the unit is known to be down: when its state
// cannot be read, nothing is removed either.
Step confirm_gateway_stopped(const LocalApiService& service) {
  const std::string unit(kManagedGatewayUnit);
  const std::vector<std::string> args = {"is-active", unit};
  // Only the first line of output is judged, never the exit status; a stopped unit still gives a
  // state, which is the one thing that matters here.
  auto checked = run_recovery_command(service, service.recovery().systemctl_program, args);
  const auto cannot_tell = [&unit](std::string_view why) {
    return std::unexpected(FactoryResetError{fmt::format(
        "could not confirm that the managed Hermes gateway '{}' has stopped: {}; nothing was removed", unit, why)});
  };
  if (!checked) return cannot_tell(checked.error().message);
  const std::string display = command_display(service.recovery().systemctl_program, args);
  // Checked before the output, because a command that was killed may have printed nothing useful.
  if (checked->timed_out) {
    return cannot_tell(fmt::format("{} timed out after {}", display,
                                   provisioner::format_time_limit(service.recovery().recovery_command_limit)));
  }
  const std::string_view out = checked->stdout_excerpt;
  // "inactive\n" trims to "inactive", which counts as stopped; "deactivating" or "active" falls
  // through to the still-running error below.
  const std::string_view state = common::trim(out.substr(0, out.find('\n')));
  if (state.empty()) return cannot_tell(fmt::format("{} reported no state ({})", display, checked->exit_status_text()));
  if (stopped_state(state)) return {};
  return std::unexpected(FactoryResetError{fmt::format(
      "the managed Hermes gateway '{}' is still running after the stop command (state: {}); nothing was removed",
      unit, state)});
}

// The stop's own failure is ignored because confirm_gateway_stopped decides. Removals stop at the
// first failure, leaving the later paths and the daemon-reload undone.
Step clear_runtime_artifacts(const LocalApiService& service) {
  const auto& rc = service.recovery();
  const std::string& systemctl = rc.systemctl_program;
  const std::string unit(kManagedGatewayUnit);
  run_best_effort_command(service, systemctl, {"stop", unit}, kGatewayStopLimit);
  if (auto stopped = confirm_gateway_stopped(service); !stopped) return stopped;
  run_best_effort_command(service, systemctl, {"reset-failed", unit});
  run_best_effort_command(service, systemctl, {"disable", unit});
  // The provisioner's layout under setup_root()/phase3 gives both the phase-3 directory and the
  // runtime root to remove.
  const auto paths = provisioner::ProvisionerPaths::for_phase3_dir(service.setup_root() / "phase3");
  if (auto r = remove_dir_step(paths.phase3_dir); !r) return r;
  if (auto r = remove_dir_step(paths.runtime_root_dir); !r) return r;
  if (auto r = remove_file_step(rc.gateway_unit_path); !r) return r;
  if (auto r = remove_file_step(rc.hermes_cli_path); !r) return r;
  // Runs after the unit file is gone, so systemd drops its loaded copy of the removed unit.
  run_best_effort_command(service, systemctl, {"daemon-reload"});
  return {};
}

// The daemon's files go while it is stopped; a failure on the way must not
// leave it stopped, or health and update status stop for good.
void restart_daemon_after_failure(const LocalApiService& service, std::string_view what) {
  const std::string unit(kRuntimeHealthDaemonUnit);
  log::warn("tovi_local_api", "runtime cleanup failed after the runtime health daemon was stopped; starting it again",
            {{"error", std::string(what)}, {"unit", unit}});
  run_best_effort_command(service, service.recovery().systemctl_program, {"start", unit});
}

// Stops the health daemon, removes its five state files, then requires it to start again. Any
// failure or exception on the way triggers a best-effort start.
Step clear_runtime_diagnostics(const LocalApiService& service) {
  const auto& rc = service.recovery();
  const std::string unit(kRuntimeHealthDaemonUnit);
  const auto steps = [&]() -> Step {
    run_best_effort_command(service, rc.systemctl_program, {"stop", unit});
    run_best_effort_command(service, rc.systemctl_program, {"reset-failed", unit});
    // Three of these paths are derived from the update status path, so they move with it under a
    // test root.
    for (const auto& path : {rc.health_history_path, rc.update_status_path,
                             update_history_path_from_status_path(rc.update_status_path),
                             cloud_bridge_state_path_from_status_path(rc.update_status_path),
                             cloud_outbox_path_from_status_path(rc.update_status_path)}) {
      if (auto r = remove_file_step(path); !r) return r;
    }
    // The daemon starts again with empty history.
    return run_required_command(service, rc.systemctl_program, {"start", unit});
  };
  // An exception still restarts the daemon, then is rethrown so the background frame records the
  // failure.
  try {
    auto done = steps();
    if (!done) restart_daemon_after_failure(service, done.error().message);
    return done;
  } catch (...) {
    restart_daemon_after_failure(service, recovery_exception_text(std::current_exception()));
    throw;
  }
}

// Sets the record; when it did not reach the disk, its detail says so, since
// after a restart the device would show the record from before.
void set_progress_noting_unsaved(const LocalApiService& service, InstallProgress progress) {
  // On a failed save the record is still set in memory: a detail "X." becomes "X. The install
  // progress could not be saved to disk: <text>.".
  auto saved = service.set_install_progress_persisted(progress);
  if (saved) return;
  progress.detail += " The install progress could not be saved to disk: " + saved.error().text + ".";
  service.set_install_progress(std::move(progress));
}

}  // namespace

std::string runtime_cleanup_progress_detail(const RuntimeCleanupRequest& r) {
  return fmt::format("Cleaning the local tovi runtime while keeping the current LAN path available: {}.",
                     joined(r, &Phrases::progress));
}

std::string runtime_cleanup_response_message(const RuntimeCleanupRequest& r) {
  return fmt::format("Runtime cleanup accepted. The Pi will {} while keeping the current LAN path available.",
                     joined(r, &Phrases::response));
}

// Staged config takes precedence over artifacts: artifacts with diagnostics gives the "Review the
// saved draft" text.
std::string runtime_cleanup_completion_detail(const RuntimeCleanupRequest& r) {
  if (r.clear_staged_config) return "Runtime cleanup finished. The Pi is back to an empty local setup state.";
  if (r.clear_runtime_artifacts) {
    return "Runtime cleanup finished. Review the saved draft, then restart tovi when you are ready.";
  }
  return "Runtime cleanup finished. The daemon will repopulate health, update, and cloud-sync status on the next pass.";
}

// The admission stays held until the handler returns, so no run or action can start while the
// draft is cleared and the record is reset.
HttpResponse post_clear_staged_config(const LocalApiService& service, const HttpRequest& request) {
  if (auto access = require_write_access(service, request); !access) return error_response(access.error());
  auto admission = ensure_recovery_available(service);
  if (!admission) return error_response(admission.error());
  // Held to the end: the clear runs inside the request, and no run may start meanwhile.
  // Removing needs no free space; the record comes after, and a full disk only shows in it.
  if (auto cleared = service.draft_store().clear(); !cleared) return error_response(cleared.error());
  // Done only after the draft is gone; a failed clear returns before any record changes.
  set_progress_noting_unsaved(service, InstallProgress::initial());
  return recovery_action_response(200, "Staged configuration and install progress were cleared.");
}

HttpResponse post_runtime_cleanup(const LocalApiService& service, const HttpRequest& request,
                                  RuntimeCleanupRequest body) {
  if (auto access = require_write_access(service, request); !access) return error_response(access.error());
  auto admission = ensure_recovery_available(service);
  if (!admission) return error_response(admission.error());
  // Checked after admission is taken, so an empty request briefly holds it and drops it on return.
  if (!body.clear_runtime_artifacts && !body.clear_runtime_diagnostics && !body.clear_staged_config) {
    return error_response(ApiError::bad_request("Select at least one runtime cleanup target"));
  }
  std::string message = runtime_cleanup_response_message(body);
  auto queued = record(InstallState::Queued, "runtime-cleanup-queued", runtime_cleanup_progress_detail(body));
  auto started = start_background_action(
      service, *admission, std::move(queued),
      {.failure_message = "runtime cleanup failed",
       .failure_step = "runtime-cleanup-failed",
       .perform = [service, body](const ActionDone& done) { done(perform_runtime_cleanup(service, body)); }});
  // start_background_action has already turned the queued record into a failed one.
  if (!started) return error_response(started.error());
  // Released only after the queued record is written and the work mark has been handed to the
  // action, so the next request sees the work as active.
  admission->release();
  log::info("tovi_local_api", "runtime cleanup queued");
  return recovery_action_response(202, std::move(message));
}

std::expected<InstallProgress, FactoryResetError> perform_runtime_cleanup(const LocalApiService& service,
                                                                          const RuntimeCleanupRequest& r) {
  // Held in memory only; the final record returned below is the one the frame writes.
  service.set_install_progress(
      record(InstallState::Running, "runtime-cleanup-running", runtime_cleanup_progress_detail(r)));
  if (r.clear_runtime_artifacts) {
    if (auto done = clear_runtime_artifacts(service); !done) return std::unexpected(std::move(done.error()));
  }
  if (r.clear_runtime_diagnostics) {
    if (auto done = clear_runtime_diagnostics(service); !done) return std::unexpected(std::move(done.error()));
  }
  if (r.clear_staged_config) {
    if (auto cleared = service.draft_store().clear(); !cleared) {
      return std::unexpected(FactoryResetError{cleared.error().message});
    }
  }
  // With a draft still saved, the device stays in an idle completed state; otherwise, as after
  // clearing staged config, it returns to the initial record.
  if (service.draft_store().draft_present()) {
    return record(InstallState::Idle, "runtime-cleanup-completed", runtime_cleanup_completion_detail(r));
  }
  return InstallProgress::initial();
}

}  // namespace tovi::api
