#include "local_api/install/install_run.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/clock.hpp"
#include "common/logging.hpp"
#include "common/redaction.hpp"
#include "common/utf8.hpp"
#include "local_api/background.hpp"
#include "local_api/device/setup_complete.hpp"
#include "local_api/install/install_start.hpp"
#include "local_api/setup/readiness.hpp"
#include "provisioner/provisioner.hpp"
#include "provisioner/step_execution.hpp"

namespace tovi::api {

namespace {

using provisioner::ProvisionerStepId;

// The pause between two reported stages, so that every record reaches the
// progress stream and the user can follow along.
constexpr std::chrono::milliseconds kStagePause{120};

InstallProgress record(InstallState state, std::string step, std::string detail) {
  return {.state = state,
          .step = std::move(step),
          .detail = std::move(detail),
          .updated_at_unix = common::now_unix_seconds()};
}

// Every non-empty secret of the input, as entered and trimmed.
std::vector<std::string> secret_values(const provisioner::ProvisioningInput& input) {
  std::vector<std::string> out;
  const auto add = [&](const provisioner::StringMap& secrets) {
    for (const auto& [key, value] : secrets) {
      for (std::string_view v : {std::string_view(value), common::trim(value)}) {
        if (!v.empty()) out.emplace_back(v);
      }
    }
  };
  for (const auto& g : input.gateways) add(g.secrets);
  if (input.llm_provider) add(input.llm_provider->secrets);
  return out;
}

// One provisioning run. Each stage runs as its own task on the background
// runtime and schedules the next one, so the pauses between them hold no
// thread. The run keeps itself alive through the tasks it schedules.
class Phase3Run : public std::enable_shared_from_this<Phase3Run> {
 public:
  Phase3Run(LocalApiService service, LocalApiService::WorkToken work, SetupDraftBundle bundle,
            std::vector<ProvisionerStepId> plan)
      : service_(std::move(service)), work_(std::move(work)), bundle_(std::move(bundle)), plan_(std::move(plan)) {}

  void start() { schedule(std::chrono::milliseconds(0), &Phase3Run::prepare); }

 private:
  using Stage = void (Phase3Run::*)();

  void schedule(std::chrono::milliseconds delay, Stage stage) {
    auto task = [self = shared_from_this(), stage] { self->run_guarded(stage); };
    if (delay.count() == 0) {
      background::post(std::move(task));
    } else {
      background::post_after(delay, std::move(task));
    }
  }

  // Whatever escapes a stage ends the run as failed; it never stays "running".
  void run_guarded(Stage stage) {
    try {
      (this->*stage)();
    } catch (const std::exception& e) {
      finish(record(InstallState::Failed, phase_ + "-failed", redact(e.what())));
    } catch (...) {
      finish(record(InstallState::Failed, phase_ + "-failed", "Phase 3 provisioning stopped on an unknown error."));
    }
  }

  void prepare() {
    provisioner_ = service_.provisioner();
    // The secrets first, so that every text from here on can be cleaned of them.
    input_ = build_provisioning_input(bundle_);
    secrets_ = secret_values(input_);
    if (auto ready = validate_install_bundle(bundle_); !ready) {
      finish(record(InstallState::Failed, "validation-failed", redact(ready.error().message)));
      return;
    }
    run_next_step();
  }

  void run_next_step() {
    if (next_ == plan_.size()) {
      finalize();
      return;
    }
    const ProvisionerStepId step = plan_[next_];
    phase_ = std::string(provisioner::progress_step_name(step));
    service_.set_install_progress(
        record(InstallState::Running, phase_, std::string(provisioner::progress_detail(step))));

    const provisioner::StepRunOptions options{.pause = service_.provisioning_pause()};
    auto result = provisioner::run_step_with_recovery(*provisioner_, input_, step, options);
    if (!result) {
      failure_ = std::move(result.error());
      next_note_ = 0;
      report_cleanup();
      return;
    }
    if (result->blocked_detail) {
      finish(record(InstallState::Blocked, phase_ + "-blocked", redact(*result->blocked_detail)));
      return;
    }
    ++next_;
    schedule(kStagePause, &Phase3Run::run_next_step);
  }

  // One recovery note per stage, then the failure itself.
  void report_cleanup() {
    if (next_note_ < failure_.recovery_notes.size()) {
      service_.set_install_progress(
          record(InstallState::Running, phase_ + "-cleanup", redact(failure_.recovery_notes[next_note_])));
      ++next_note_;
      schedule(kStagePause, &Phase3Run::report_cleanup);
      return;
    }
    finish(record(InstallState::Failed, phase_ + "-failed", redact(failure_.message)));
  }

  void finalize() {
    phase_ = "phase-3-finalizing-setup";
    if (auto done = persist_setup_complete(service_); !done) {
      finish(record(InstallState::Failed, "phase-3-finalizing-setup-failed",
                    redact(fmt::format("Phase 3 completed but persisting the durable setup-complete state failed: {}",
                                       done.error().message))));
      return;
    }
    finish(final_phase3_progress(*provisioner_));
  }

  // The last record and the end of the work mark, together: a start that sees
  // this record never still finds the run active.
  void finish(const InstallProgress& last) {
    {
      auto admission = service_.admit();
      service_.set_install_progress(last);
      work_.release();
    }
    log::info("tovi_local_api", "setup orchestration finished",
              {{"state", std::string(json::wire_name(last.state))}, {"step", last.step}});
  }

  std::string redact(std::string text) const { return common::redact_secrets(std::move(text), secrets_); }

  LocalApiService service_;
  LocalApiService::WorkToken work_;
  SetupDraftBundle bundle_;
  std::vector<ProvisionerStepId> plan_;
  std::optional<provisioner::Provisioner> provisioner_;
  provisioner::ProvisioningInput input_;
  std::vector<std::string> secrets_;
  std::size_t next_ = 0;
  provisioner::StepFailure failure_;
  std::size_t next_note_ = 0;
  // The progress name of the current stage, for failures that escape it.
  std::string phase_ = "preflight";
};

}  // namespace

void run_phase3_orchestration(LocalApiService service, LocalApiService::WorkToken work, SetupDraftBundle bundle,
                              std::vector<provisioner::ProvisionerStepId> plan) {
  std::make_shared<Phase3Run>(std::move(service), std::move(work), std::move(bundle), std::move(plan))->start();
}

InstallProgress final_phase3_progress(const provisioner::Provisioner& provisioner) {
  return record(InstallState::Completed, "phase-3-managed-gateway-active",
                fmt::format("Hermes install, validation, managed runtime config materialization, and gateway "
                            "activation completed. Service '{}' is active. Runtime artifacts remain under {}.",
                            provisioner.config.gateway_service_name,
                            common::to_valid_utf8(provisioner.paths.runtime_root_dir.native())));
}

}  // namespace tovi::api
