/*
 * HTTP handlers and helpers for the setup draft, each working through the service's DraftStore,
 * which settles any interrupted save before it reads or writes. A write passes the write-access
 * check, then format validation, then the store's save, and only a save that succeeded resets the
 * install progress record. Answers carry the draft view, which names the secret fields but holds
 * none of their values.
 */
#include "local_api/setup/draft_handlers.hpp"

#include "common/clock.hpp"
#include "common/logging.hpp"
#include "local_api/setup/draft_json.hpp"
#include "local_api/write_access.hpp"

namespace tovi::api {

std::expected<SetupDraftView, ApiError> save_setup_draft(const LocalApiService& service,
                                                         const SetupDraftRequest& request) {
  // Validation runs before the store is called, so a malformed request returns before any lock is
  // taken or file touched.
  if (auto ok = validate_setup_draft_request(request); !ok) return std::unexpected(std::move(ok.error()));
  return service.draft_store().save(request, common::now_unix_seconds());
}

std::expected<void, ApiError> clear_setup_draft(const LocalApiService& service) {
  return service.draft_store().clear();
}

std::expected<std::optional<std::uint64_t>, ApiError> current_draft_updated_at_unix(const LocalApiService& service) {
  auto bundle = service.draft_store().load_bundle();
  if (!bundle) return std::unexpected(ApiError::from_storage(bundle.error()));
  // An absent draft is a success with an empty value, kept apart from a storage error.
  if (!*bundle) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>((*bundle)->draft.updated_at_unix);
}

HttpResponse get_setup_draft(const LocalApiService& service, const HttpRequest&) {
  auto bundle = service.draft_store().load_bundle();
  if (!bundle) return error_response(ApiError::from_storage(bundle.error()));
  // No draft answers 200 with JSON null rather than an error status.
  if (!*bundle) return HttpResponse::json(200, "null");
  const SetupDraftView view = build_setup_view((*bundle)->draft, (*bundle)->secrets);
  return HttpResponse::json(200, json::to_compact(json::Json(view)));
}

HttpResponse put_setup_draft(const LocalApiService& service, const HttpRequest& request, SetupDraftRequest body) {
  // Access is checked first, so a refused request gets no validation message and causes no file
  // access.
  if (auto access = require_write_access(service, request); !access) return error_response(access.error());
  auto view = save_setup_draft(service, body);
  if (!view) return error_response(view.error());
  // Counts only: settings may hold addresses and the secrets never go to the log.
  log::info("tovi_local_api", "setup draft saved",
            {{"gateways", std::to_string(view->gateways.size())},
             {"llm_provider", view->llm_provider ? std::string(kind_name(view->llm_provider->kind)) : "none"}});
  // Reached only after the save succeeded. This rewrites the record even while a run is active;
  // the run's work mark is separate and is not ended by it.
  service.set_install_progress({.state = InstallState::Idle,
                                .step = "draft-saved",
                                .detail = "Configuration draft saved. Waiting for explicit install start.",
                                .updated_at_unix = common::now_unix_seconds()});
  return HttpResponse::json(200, json::to_compact(json::Json(*view)));
}

}  // namespace tovi::api
