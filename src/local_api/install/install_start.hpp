#pragma once

// POST /api/v1/install/start: checks the request, the stored draft and the
// current progress, plans the run (optionally from a checkpoint), queues it and
// hands it to the background run.

#include <optional>
#include <string>

#include "common/json.hpp"
#include "local_api/api_error.hpp"
#include "local_api/http/http_types.hpp"
#include "local_api/install/progress.hpp"
#include "local_api/service.hpp"
#include "local_api/setup/draft_store.hpp"
#include "provisioner/checkpoints.hpp"
#include "provisioner/inputs.hpp"

namespace tovi::api {

// The optional request body. Anything that is not this record as JSON counts
// as no body: a full run.
struct InstallStartRequest {
  // Checkpoint key to restart from; absent, null or blank means a full run.
  std::optional<std::string> retry_from_step;
};

struct InstallStartResponse {
  bool accepted = true;
  InstallProgress progress;
  std::string message;
};

void to_json(json::Json& j, const InstallStartResponse& v);

// An unknown step is the caller's mistake (400); a step that cannot run now is
// a conflict with the recorded checkpoints (409).
ApiError api_error_for_retry_plan(const provisioner::RetryPlanError& error);

// The engine's input from a validated draft: kinds by their lower-case names,
// each gateway's secrets from the secrets record (none when it has no entry).
provisioner::ProvisioningInput build_provisioning_input(const SetupDraftBundle& bundle);

HttpResponse post_install_start(const LocalApiService& service, const HttpRequest& request);

}  // namespace tovi::api
