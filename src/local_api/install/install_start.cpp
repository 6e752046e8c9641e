/*
 * Handles the request that starts provisioning. It checks write access, loads and validates the
 * stored draft, and reads an optional restart step from the body. Then, under the service's
 * admission guard, it refuses when a run is recorded in progress or work is active; otherwise it
 * plans the steps, takes a work token, stores a queued record and hands everything to
 * run_phase3_orchestration. The guard is held until the run is scheduled, so a second start cannot
 * pass the check before the queued record exists. build_provisioning_input is shared with the
 * checkpoint view and the run itself, so all three see the same engine input.
 */
#include "local_api/install/install_start.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "common/clock.hpp"
#include "common/logging.hpp"
#include "common/redaction.hpp"
#include "common/utf8.hpp"
#include "local_api/http/json_body.hpp"
#include "local_api/install/install_run.hpp"
#include "local_api/setup/readiness.hpp"
#include "local_api/write_access.hpp"
#include "provisioner/provisioner.hpp"

// Reads only retry_from_step as an optional string; this decoder does not look at anything else in
// the object.
template <>
struct tovi::json::Decoder<tovi::api::InstallStartRequest> {
  static tovi::api::InstallStartRequest decode(const Node& n) {
    const auto o = n.object();
    return {.retry_from_step = o.optional<std::string>("retry_from_step")};
  }
};

namespace tovi::api {

namespace {

// Shared by both conflict paths, so the caller sees one message whether the recorded state or
// begin_work refused.
constexpr std::string_view kAlreadyRunning = "setup orchestration is already running for the current draft";

// The trimmed restart step of a well-formed JSON body; nothing for every other
// body, which all mean a full run. Bodies over the limit arrive empty.
std::optional<std::string> requested_retry_step(const HttpRequest& request) {
  // A body without a JSON content type is ignored rather than rejected, so a bare POST starts a
  // full run.
  const auto content_type = request.header("content-type");
  if (!content_type || !is_json_content_type(*content_type)) return std::nullopt;
  if (request.body.empty() || request.body.size() > kRequestBodyLimit) return std::nullopt;
  auto doc = json::parse(request.body);
  // Parse and decode failures also fall back to a full run instead of a 400.
  if (!doc) return std::nullopt;
  auto body = json::decode<InstallStartRequest>(*doc);
  if (!body || !body->retry_from_step) return std::nullopt;
  // For example, a retry_from_step of "  x " yields "x", and an all-blank value yields nothing.
  const std::string_view step = common::trim(*body->retry_from_step);
  if (step.empty()) return std::nullopt;
  return std::string(step);
}

// "preflight-queued" is one of the steps interrupted_work classifies as install work. The detail
// names the restart step only when one was requested.
InstallProgress queued_record(const std::optional<std::string>& retry_step) {
  return {.state = InstallState::Queued,
          .step = "preflight-queued",
          .detail = retry_step
                        ? fmt::format("Queued staged configuration to resume Phase 3 provisioner execution from '{}'.",
                                      *retry_step)
                        : "Queued staged configuration for Phase 3 provisioner planning and preflight validation.",
          .updated_at_unix = common::now_unix_seconds()};
}

std::string started_message(const std::optional<std::string>& retry_step) {
  if (!retry_step) return "Phase 3 provisioning orchestration has started.";
  return fmt::format("Phase 3 provisioning orchestration has started from checkpoint '{}'.", *retry_step);
}

}  // namespace

void to_json(json::Json& j, const InstallStartResponse& v) {
  j = json::Json::object();
  j["accepted"] = v.accepted;
  j["progress"] = v.progress;
  j["message"] = v.message;
}

// Only UnrecognizedStep maps to 400; every other kind of retry plan error becomes 409.
ApiError api_error_for_retry_plan(const provisioner::RetryPlanError& error) {
  using Kind = provisioner::RetryPlanError::Kind;
  if (error.kind == Kind::UnrecognizedStep) return ApiError::bad_request(error.display());
  return ApiError::conflict(error.display());
}

provisioner::ProvisioningInput build_provisioning_input(const SetupDraftBundle& bundle) {
  const SetupDraftRecord& draft = bundle.draft;
  provisioner::ProvisioningInput input;
  input.device_name = draft.device_name;
  input.timezone = draft.timezone;
  input.gateways.reserve(draft.gateways.size());
  // Secrets are found by gateway id; a gateway with no entry gets an empty map rather than
  // failing.
  for (const auto& g : draft.gateways) {
    const auto secrets = bundle.secrets.gateways.find(g.id);
    input.gateways.push_back({.id = g.id,
                              .kind = std::string(kind_name(g.kind)),
                              .enabled = g.enabled,
                              .settings = g.settings,
                              .secrets = secrets == bundle.secrets.gateways.end() ? StringMap{} : secrets->second});
  }
  // The LLM provider input exists only when the draft has a provider, and it takes the bundle's
  // provider secrets as they are.
  if (draft.llm_provider) {
    input.llm_provider = provisioner::LlmProviderInput{.kind = std::string(kind_name(draft.llm_provider->kind)),
                                                       .settings = draft.llm_provider->settings,
                                                       .secrets = bundle.secrets.llm_provider};
  }
  return input;
}

HttpResponse post_install_start(const LocalApiService& service, const HttpRequest& request) {
  // Write access is checked before the draft is even loaded, so an unauthorized caller learns
  // nothing about it.
  if (auto access = require_write_access(service, request); !access) return error_response(access.error());

  auto loaded = service.draft_store().load_bundle();
  if (!loaded) return error_response(ApiError::from_storage(loaded.error()));
  if (!*loaded) {
    return error_response(ApiError::conflict("setup draft is required before installation can be requested"));
  }
  // The bundle is moved out of `loaded` because it is later moved into the background run.
  SetupDraftBundle bundle = std::move(**loaded);
  if (auto ready = validate_install_bundle(bundle); !ready) return error_response(ready.error());
  // The body is read before admission is taken; a malformed body never fails the request.
  const std::optional<std::string> retry_step = requested_retry_step(request);

  // From the check of what is running to the queued record, so that two
  // simultaneous starts cannot both pass. The work mark also covers a run
  // whose record a saved draft has meanwhile set back to "idle".
  auto admission = service.admit();
  if (in_progress(service.current_install_progress().state) || service.work_active()) {
    return error_response(ApiError::conflict(std::string(kAlreadyRunning)));
  }
  // Planning happens under admission, so the plan and the queued record belong to the same start;
  // a bad retry step returns before any work token is taken.
  auto plan = service.provisioner().execution_plan(build_provisioning_input(bundle), retry_step);
  if (!plan) return error_response(api_error_for_retry_plan(plan.error()));
  // begin_work takes the admission guard; if it still refuses, the caller gets the same conflict
  // as above.
  auto work = service.begin_work(admission);
  if (!work) return error_response(ApiError::conflict(std::string(kAlreadyRunning)));

  // The stored record that set_install_progress returns is echoed in the 202 response.
  const InstallProgress queued = service.set_install_progress(queued_record(retry_step));
  const std::size_t steps = plan->size();
  try {
    // The service is copied into the run, while the work token, bundle and plan are moved in.
    run_phase3_orchestration(service, std::move(*work), std::move(bundle), std::move(*plan));
  } catch (const std::exception& e) {
    // Nothing was scheduled: leave no queued record behind that blocks the next start.
    const std::string text = common::redact_secret_like_text(e.what());
    service.set_install_progress({.state = InstallState::Failed,
                                  .step = "preflight-failed",
                                  .detail = text,
                                  .updated_at_unix = common::now_unix_seconds()});
    return error_response(ApiError::internal(text));
  }
  // Released only after the run is scheduled and the queued record stored; logging and building
  // the response happen outside the guard.
  admission.unlock();

  log::info("tovi_local_api", "setup orchestration queued",
            {{"steps", std::to_string(steps)}, {"retry_from_step", retry_step.value_or("none")}});
  const InstallStartResponse response{.accepted = true, .progress = queued, .message = started_message(retry_step)};
  // 202: the run is only queued; callers follow progress through the progress record.
  return HttpResponse::json(202, json::to_compact(json::Json(response)));
}

}  // namespace tovi::api
