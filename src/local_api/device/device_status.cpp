/*
 * Builds the status the setup interface reads: the bootstrap state from the state file, the
 * install progress, draft presence, whether a setup token is needed, and the host name. The
 * setup_complete flag in the answer is derived rather than stored: it is cleared in the response
 * while a run is in progress, or when the draft changed after the state's last update and the last
 * run did not complete.
 */
#include "local_api/device/device_status.hpp"

#include "common/json_files.hpp"
#include "common/utf8.hpp"
#include "local_api/setup/draft_handlers.hpp"

namespace tovi::api {

using json::Json;

void to_json(Json& j, const DeviceStatusResponse& v) {
  j = Json::object();
  j["bootstrap_state"] = json::or_null(v.bootstrap_state);
  j["local_hostname"] = json::or_null(v.local_hostname);
  j["staged_draft_present"] = v.staged_draft_present;
  j["install_progress"] = v.install_progress;
  j["setup_token_required"] = v.setup_token_required;
}

std::optional<std::string> current_local_hostname(const LocalApiService& service) {
  auto text = common::read_optional_file(service.recovery().hostname_path);
  // An unreadable, missing, non-UTF-8 or blank file gives nothing.
  if (!text || !*text || !common::is_valid_utf8(**text)) return std::nullopt;
  const auto name = common::trim(**text);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::expected<DeviceStatusResponse, ApiError> build_device_status_response(const LocalApiService& service) {
  // A missing state file is not an error here; it leaves bootstrap_state empty.
  auto state = common::load_state(service.state_path());
  if (!state) return std::unexpected(ApiError::from_device(state.error()));
  DeviceStatusResponse status{.bootstrap_state = std::move(*state),
                              .install_progress = service.current_install_progress()};

  // Read even when setup is not complete, so a draft read error fails the whole status.
  auto draft_updated = current_draft_updated_at_unix(service);
  if (!draft_updated) return std::unexpected(std::move(draft_updated.error()));

  if (auto& bootstrap = status.bootstrap_state; bootstrap && bootstrap->setup_complete) {
    const InstallState progress = status.install_progress.state;
    const bool run_in_flight = in_progress(progress);
    // Example: state updated at 1000, draft updated at 1200, last run Failed gives incomplete. If
    // that run had Completed, the newer draft would be ignored.
    const bool draft_changed_since = progress != InstallState::Completed && *draft_updated &&
                                     **draft_updated > bootstrap->updated_at_unix;
    if (run_in_flight || draft_changed_since) bootstrap->setup_complete = false;
  }

  status.local_hostname = current_local_hostname(service);
  // The host name saved in the bootstrap state is used only when the file gives none.
  if (!status.local_hostname && status.bootstrap_state) {
    status.local_hostname = status.bootstrap_state->device.hostname;
  }
  status.staged_draft_present = service.draft_store().draft_present();
  status.setup_token_required = service.setup_token().has_value();
  return status;
}

HttpResponse get_device_status(const LocalApiService& service, const HttpRequest&) {
  auto status = build_device_status_response(service);
  if (!status) return error_response(status.error());
  return HttpResponse::json(200, json::to_compact(Json(*status)));
}

}  // namespace tovi::api
