/*
 * At start-up, replaces a stored progress record that still claims queued or running work with a
 * failed "-interrupted" record. The stored step name decides the kind of work. Install records get
 * the provisioner's recovery of interrupted steps. Runtime cleanup and factory reset records get a
 * best-effort systemctl start of a unit they may have stopped, and anything else is only
 * relabelled. The new detail is built from that kind and, for installs, from the step the record
 * names and what recovery reported.
 */
#include "local_api/install/interrupted_work.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/logging.hpp"
#include "common/redaction.hpp"
#include "common/utf8.hpp"
#include "local_api/recovery/runners.hpp"
#include "local_api/recovery/runtime_cleanup.hpp"
#include "provisioner/provisioner.hpp"
#include "provisioner/steps.hpp"

namespace tovi::api {

namespace {

// Other covers every step name not matched below and gets only a generic message and no recovery.
enum class WorkKind { Install, RuntimeCleanup, FactoryReset, Other };

WorkKind kind_of(std::string_view step) {
  // Any "phase-3-" name counts as install work, including the "-cleanup" records the run writes
  // while it reports recovery notes.
  if (step == "preflight-queued" || step.starts_with("phase-3-")) return WorkKind::Install;
  if (step == "runtime-cleanup-queued" || step == "runtime-cleanup-running") return WorkKind::RuntimeCleanup;
  if (step == "factory-reset-queued" || step == "factory-resetting") return WorkKind::FactoryReset;
  return WorkKind::Other;
}

// The step a "phase-3-..." record (or its "-cleanup" record) belongs to.
std::optional<provisioner::ProvisionerStepId> install_step_of(std::string_view step) {
  // Strips one "-cleanup" suffix, so a record written during recovery reporting maps back to its
  // step; a name that matches no progress_step_name yields nothing.
  if (step.ends_with("-cleanup")) step.remove_suffix(std::string_view("-cleanup").size());
  for (const auto id : provisioner::kAllSteps) {
    if (provisioner::progress_step_name(id) == step) return id;
  }
  return std::nullopt;
}

std::string install_detail(const InstallProgress& stored, const provisioner::InterruptedStepRecovery& recovery) {
  std::string detail;
  // With a known step, the detail names its label and its checkpoint key, which the user can give
  // as the restart step.
  if (const auto step = install_step_of(stored.step)) {
    detail = fmt::format(
        "The service restarted while the install was at '{}', so it did not finish. Start the install again, "
        "or retry from step '{}'.",
        provisioner::step_label(*step), provisioner::checkpoint_key(*step));
  } else {
    detail = "The service restarted before the install finished. Start the install again.";
  }
  if (recovery.failure) {
    // Only this part comes from outside programs; the step names hold words like "secret".
    detail += fmt::format(" Putting back what the step had changed failed: {}.",
                          common::redact_secret_like_text(*recovery.failure));
    // The backup path is mentioned only when putting back failed, since only then is the copy left
    // in place.
    if (recovery.kept_backup) {
      detail += fmt::format(
          " The copy of the runtime taken before the step is kept at '{}' until the step next succeeds or a "
          "runtime cleanup removes it.",
          common::to_valid_utf8(recovery.kept_backup->native()));
    }
  } else if (recovery.step && !recovery.notes.empty()) {
    detail += " What the step had changed was put back.";
  }
  return detail;
}

std::string interrupted_detail(const InstallProgress& stored, const provisioner::InterruptedStepRecovery& recovery) {
  // Other breaks out of the switch and falls to the generic message below it.
  switch (kind_of(stored.step)) {
    case WorkKind::Install:
      return install_detail(stored, recovery);
    case WorkKind::RuntimeCleanup:
      return "The service restarted while the runtime cleanup was running, so it did not finish. Run the runtime "
             "cleanup again.";
    case WorkKind::FactoryReset:
      return "The service restarted while the factory reset was running, so it did not finish. Run the factory "
             "reset again.";
    case WorkKind::Other:
      break;
  }
  return "The service restarted while this work was running, so it did not finish. Start it again.";
}

}  // namespace

InstallProgress interrupted_record(const InstallProgress& stored,
                                   const provisioner::InterruptedStepRecovery& recovery) {
  // For example, "runtime-cleanup-running" becomes "runtime-cleanup-running-interrupted"; the
  // state is always Failed.
  std::string step = stored.step;
  step += "-interrupted";
  return InstallProgress{.state = InstallState::Failed,
                         .step = std::move(step),
                         .detail = interrupted_detail(stored, recovery),
                         .updated_at_unix = common::now_unix_seconds()};
}

void settle_interrupted_work(const LocalApiService& service) {
  const InstallProgress stored = service.current_install_progress();
  // Finished or idle records are left untouched, so only records left queued or running are
  // replaced at start-up.
  if (!in_progress(stored.state)) return;

  // Stays default-constructed for non-install kinds, which matters only for install_detail.
  provisioner::InterruptedStepRecovery recovery;
  const auto& rc = service.recovery();
  switch (kind_of(stored.step)) {
    case WorkKind::Install:
      // Notes and failures come from outside programs, so each is redacted before it is logged.
      recovery = provisioner::recover_interrupted_steps(service.provisioner(), service.provisioning_pause());
      for (const auto& note : recovery.notes) {
        log::info("tovi_local_api", "interrupted step put back", {{"note", common::redact_secret_like_text(note)}});
      }
      if (recovery.failure) {
        log::warn("tovi_local_api", "could not put back what an interrupted step had changed",
                  {{"error", common::redact_secret_like_text(*recovery.failure)}});
      }
      break;
    case WorkKind::RuntimeCleanup:
      // The cleanup may have stopped the health daemon; `start` leaves a running one alone.
      run_best_effort_command(service, rc.systemctl_program, {"start", std::string(kRuntimeHealthDaemonUnit)});
      break;
    case WorkKind::FactoryReset:
      // The reset may have stopped BLE onboarding, the way back onto the network.
      run_best_effort_command(service, rc.systemctl_program, {"start", rc.ble_service_unit});
      break;
    case WorkKind::Other:
      break;
  }

  // The log pairs the old step with the step of the record set_install_progress returns.
  const InstallProgress replaced = service.set_install_progress(interrupted_record(stored, recovery));
  log::warn("tovi_local_api", "work cut off by a restart was marked as interrupted",
            {{"step", stored.step}, {"record", replaced.step}});
}

}  // namespace tovi::api
