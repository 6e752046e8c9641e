/*
 * Turns the provisioner's recorded checkpoint statuses for the stored draft into views, for the
 * HTTP endpoint and for callers that want a list with a note instead of an error. Both paths load
 * the draft bundle, check it with validate_install_bundle and only then ask the provisioner
 * through read_checkpoints, so no status is read for a draft that fails validation.
 * collect_install_checkpoints turns every failure into an empty list plus a readable note.
 * get_install_checkpoints turns the same failures into error responses, except a missing draft,
 * which gets 200 with an empty array.
 */
#include "local_api/install/checkpoints_view.hpp"

#include <fmt/format.h>

#include <expected>

#include "local_api/install/install_start.hpp"
#include "local_api/setup/readiness.hpp"
#include "provisioner/provisioner.hpp"

namespace tovi::api {

namespace {

// Builds the engine input with build_provisioning_input, the same function an install start uses,
// so the statuses match what a start would plan. Entries keep the provisioner's order, and their
// strings are moved out field by field.
std::expected<std::vector<InstallCheckpointView>, provisioner::ProvisionerError> read_checkpoints(
    const LocalApiService& service, const SetupDraftBundle& bundle) {
  auto statuses = service.provisioner().checkpoint_statuses(build_provisioning_input(bundle));
  if (!statuses) return std::unexpected(std::move(statuses.error()));
  std::vector<InstallCheckpointView> views;
  views.reserve(statuses->size());
  for (auto& s : *statuses) {
    views.push_back({.name = std::move(s.name),
                     .label = std::move(s.label),
                     .completed = s.completed,
                     .completed_at_unix = s.completed_at_unix});
  }
  return views;
}

}  // namespace

void to_json(json::Json& j, const InstallCheckpointView& v) {
  j = json::Json::object();
  j["name"] = v.name;
  j["label"] = v.label;
  j["completed"] = v.completed;
  // An unset timestamp is written as null, so every object carries all four keys.
  j["completed_at_unix"] = json::or_null(v.completed_at_unix);
}

CollectedCheckpoints collect_install_checkpoints(const LocalApiService& service) {
  const auto empty = [](std::string note) { return CollectedCheckpoints{{}, std::move(note)}; };
  auto loaded = service.draft_store().load_bundle();
  if (!loaded) {
    // Parse errors get their own wording, so the note tells a corrupt draft apart from one that
    // could not be read at all.
    if (loaded.error().kind == common::StorageErrorKind::Json) {
      return empty(fmt::format("Unable to parse the staged setup draft for Phase 3 checkpoints: {}",
                               loaded.error().text));
    }
    return empty(
        fmt::format("Unable to read the staged setup draft for Phase 3 checkpoints: {}", loaded.error().text));
  }
  // `loaded` holds an optional bundle; an empty one means no draft is stored, which here becomes a
  // note rather than an error.
  if (!*loaded) return empty("No staged setup draft is present, so Phase 3 checkpoint status is unavailable.");
  if (auto ready = validate_install_bundle(**loaded); !ready) {
    return empty(fmt::format("The staged setup draft is not yet ready for Phase 3 checkpoints: {}",
                             ready.error().message));
  }
  auto checkpoints = read_checkpoints(service, **loaded);
  if (!checkpoints) return empty(fmt::format("Unable to read Phase 3 checkpoints: {}", checkpoints.error().display()));
  return {std::move(*checkpoints), std::nullopt};
}

HttpResponse get_install_checkpoints(const LocalApiService& service, const HttpRequest&) {
  auto loaded = service.draft_store().load_bundle();
  if (!loaded) return error_response(ApiError::from_storage(loaded.error()));
  // Unlike collect_install_checkpoints, the endpoint treats a missing draft as no problem and
  // answers an empty JSON array.
  if (!*loaded) return HttpResponse::json(200, "[]");
  if (auto ready = validate_install_bundle(**loaded); !ready) return error_response(ready.error());
  auto checkpoints = read_checkpoints(service, **loaded);
  if (!checkpoints) {
    // A provisioner failure is the service's own problem, not the caller's, so it becomes an
    // internal error carrying the engine's display text.
    return error_response(
        ApiError::internal(fmt::format("failed to read Phase 3 checkpoints: {}", checkpoints.error().display())));
  }
  return HttpResponse::json(200, json::to_compact(json::Json(*checkpoints)));
}

}  // namespace tovi::api
