/*
 * Assembles the troubleshooting diagnostics answer and the downloadable export, and serves both as
 * HTTP handlers. build_troubleshooting_diagnostics_response gathers each section from the service
 * and the runtime files, and build_troubleshooting_device_snapshot copies chosen fields from the
 * device status. troubleshooting_export_json joins the two, with put_diagnostics writing the keys
 * both outputs share. The handlers post their work to background workers and respond from there.
 */
#include "local_api/troubleshooting/diagnostics.hpp"

#include <fmt/format.h>

#include <exception>

#include "common/clock.hpp"
#include "common/redaction.hpp"
#include "local_api/background.hpp"

namespace tovi::api {

using json::Json;

void to_json(Json& j, const TroubleshootingInstallCheckpoints& v) {
  j = Json::object();
  j["checkpoints"] = v.checkpoints;
  j["note"] = json::or_null(v.note);
}

namespace {

// The keys the diagnostics answer and the export share, in their order.
void put_diagnostics(Json& j, const TroubleshootingDiagnosticsResponse& v) {
  j["services"] = v.services;
  j["runtime_health"] = v.runtime_health;
  j["install_checkpoints"] = v.install_checkpoints;
  j["update_status"] = v.update_status;
  j["update_history"] = v.update_history;
  j["cloud_bridge"] = v.cloud_bridge;
}

}  // namespace

void to_json(Json& j, const TroubleshootingDiagnosticsResponse& v) {
  j = Json::object();
  j["generated_at_unix"] = v.generated_at_unix;
  put_diagnostics(j, v);
}

void to_json(Json& j, const TroubleshootingDeviceSnapshot& v) {
  j = Json::object();
  j["bootstrap_state_present"] = v.bootstrap_state_present;
  j["local_hostname"] = json::or_null(v.local_hostname);
  j["hardware_model"] = json::or_null(v.hardware_model);
  j["supported"] = json::or_null(v.supported);
  // The stage is written by its wire name, or null when the bootstrap state has none.
  j["provisioning"] = v.provisioning ? Json(std::string(json::wire_name(*v.provisioning))) : Json(nullptr);
  j["wifi_ssid_present"] = v.wifi_ssid_present;
  j["wifi_hidden"] = json::or_null(v.wifi_hidden);
  j["wifi_country"] = json::or_null(v.wifi_country);
  j["wifi_ip_address"] = json::or_null(v.wifi_ip_address);
  j["wifi_last_error"] = json::or_null(v.wifi_last_error);
  j["setup_complete"] = json::or_null(v.setup_complete);
  j["staged_draft_present"] = v.staged_draft_present;
  j["install_progress"] = v.install_progress;
  j["setup_token_required"] = v.setup_token_required;
}

TroubleshootingDiagnosticsResponse build_troubleshooting_diagnostics_response(const LocalApiService& service) {
  TroubleshootingDiagnosticsResponse r;
  r.generated_at_unix = common::now_unix_seconds();
  r.services = collect_service_diagnostics(service);
  r.runtime_health = collect_runtime_health_history(service.recovery().health_history_path);
  auto checkpoints = collect_install_checkpoints(service);
  // The checkpoint list and its note are moved into the answer's own checkpoint type.
  r.install_checkpoints = {std::move(checkpoints.checkpoints), std::move(checkpoints.note)};
  // The update status path also locates the update history and the cloud bridge files, which lie
  // in its directory.
  const auto& status_path = service.recovery().update_status_path;
  r.update_status = collect_update_status(status_path);
  r.update_history = collect_update_history(status_path);
  r.cloud_bridge = collect_cloud_bridge(status_path);
  return r;
}

TroubleshootingDeviceSnapshot build_troubleshooting_device_snapshot(const DeviceStatusResponse& status) {
  TroubleshootingDeviceSnapshot s;
  s.local_hostname = status.local_hostname;
  s.staged_draft_present = status.staged_draft_present;
  s.install_progress = status.install_progress;
  s.setup_token_required = status.setup_token_required;
  // Without a bootstrap state, bootstrap_state_present stays false and every field taken from that
  // state stays empty.
  if (const auto& state = status.bootstrap_state) {
    s.bootstrap_state_present = true;
    s.hardware_model = state->device.hardware_model;
    s.supported = state->device.supported;
    s.provisioning = state->provisioning;
    // Only whether an SSID is set is kept, not the SSID itself.
    s.wifi_ssid_present = state->wifi.ssid.has_value();
    s.wifi_hidden = state->wifi.hidden;
    s.wifi_country = state->wifi.country;
    s.wifi_ip_address = state->wifi.ip_address;
    // The Wi-Fi error is kept only in redacted form.
    if (state->wifi.last_error) s.wifi_last_error = common::redact_secret_like_text(*state->wifi.last_error);
    s.setup_complete = state->setup_complete;
  }
  return s;
}

std::string troubleshooting_export_filename(const std::optional<std::string>& hostname, std::uint64_t timestamp) {
  // A missing host name falls back to "tovi"; an empty one leaves name empty, giving
  // "-diagnostics-42.json" for timestamp 42.
  const std::string& source = hostname ? *hostname : std::string("tovi");
  std::string name;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const auto c = static_cast<unsigned char>(source[i]);
    // "tovi.local" becomes "tovi-local" and "café" becomes "caf-", as both bytes of é give one
    // hyphen, while each ASCII symbol gets its own: "a  b" gives "a--b". With timestamp 42 the
    // result is "tovi-local-diagnostics-42.json".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      name += static_cast<char>(c);
    } else {
      name += '-';
      // One hyphen for a whole multi-byte character: skip its continuation bytes.
      while (c >= 0x80 && i + 1 < source.size() && (static_cast<unsigned char>(source[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return fmt::format("{}-diagnostics-{}.json", name, timestamp);
}

std::string troubleshooting_export_json(const TroubleshootingDeviceSnapshot& device,
                                        const TroubleshootingDiagnosticsResponse& diagnostics) {
  Json j = Json::object();
  j["generated_at_unix"] = diagnostics.generated_at_unix;
  j["device"] = device;
  // The shared sections come from put_diagnostics, so a key added there appears in both the
  // diagnostics answer and the export.
  put_diagnostics(j, diagnostics);
  return json::to_pretty(j);
}

namespace {

HttpResponse diagnostics_answer(const LocalApiService& service) {
  return HttpResponse::json(200, json::to_compact(Json(build_troubleshooting_diagnostics_response(service))));
}

HttpResponse export_answer(const LocalApiService& service) {
  // Device status comes first; if it fails, its error is the response and no diagnostics are
  // collected.
  auto status = build_device_status_response(service);
  if (!status) return error_response(status.error());
  const auto diagnostics = build_troubleshooting_diagnostics_response(service);
  const auto device = build_troubleshooting_device_snapshot(*status);
  // The file name uses the same timestamp as generated_at_unix inside the file.
  const std::string filename = troubleshooting_export_filename(status->local_hostname, diagnostics.generated_at_unix);
  std::string body;
  // A serialization exception becomes an internal-error response instead of leaving the background
  // task.
  try {
    body = troubleshooting_export_json(device, diagnostics);
  } catch (const std::exception& e) {
    return error_response(ApiError::internal(fmt::format("failed to serialize troubleshooting export: {}", e.what())));
  }
  HttpResponse answer = HttpResponse::json(200, std::move(body));
  // The content-disposition header has a browser save the body as a file under that name.
  answer.set_header("content-disposition", fmt::format("attachment; filename=\"{}\"", filename));
  return answer;
}

// Runs `answer` away from the HTTP threads and the runs, and responds from there.
template <class F>
Handler off_request_thread(LocalApiService service, F answer) {
  // Each request posts one task holding copies of service, answer and respond; respond is called
  // from the worker with answer's result.
  return [service = std::move(service), answer](HttpRequest&, Responder respond) {
    background::post_waiting([service, answer, respond]() mutable { respond(answer(service)); });
  };
}

}  // namespace

Handler get_troubleshooting_diagnostics(LocalApiService service) {
  return off_request_thread(std::move(service), diagnostics_answer);
}

Handler get_troubleshooting_export(LocalApiService service) {
  return off_request_thread(std::move(service), export_answer);
}

}  // namespace tovi::api
