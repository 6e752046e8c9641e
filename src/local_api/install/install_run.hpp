#pragma once

// The background provisioning run: the planned steps one by one on a worker
// thread, each reported through the install progress record, then the device
// marked as set up.

#include <vector>

#include "local_api/install/progress.hpp"
#include "local_api/service.hpp"
#include "local_api/setup/draft_store.hpp"
#include "provisioner/steps.hpp"

namespace tovi::provisioner {
struct Provisioner;
}

namespace tovi::api {

// Starts the run and returns at once. `work` is released after the run's last
// progress record. Throws only when the run cannot be scheduled at all.
void run_phase3_orchestration(LocalApiService service, LocalApiService::WorkToken work, SetupDraftBundle bundle,
                              std::vector<provisioner::ProvisionerStepId> plan);

// The record of a fully successful run: the active gateway unit and where the
// runtime lives, stamped now.
InstallProgress final_phase3_progress(const provisioner::Provisioner& provisioner);

}  // namespace tovi::api
