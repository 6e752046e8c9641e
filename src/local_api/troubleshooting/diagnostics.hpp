#pragma once

// The troubleshooting page's data in one answer, and the same with a
// redacted device summary as a downloadable file for support.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "local_api/device/device_status.hpp"
#include "local_api/http/router.hpp"
#include "local_api/install/checkpoints_view.hpp"
#include "local_api/service.hpp"
#include "local_api/troubleshooting/cloud_bridge.hpp"
#include "local_api/troubleshooting/runtime_health.hpp"
#include "local_api/troubleshooting/service_health.hpp"
#include "local_api/troubleshooting/update_summary.hpp"

namespace tovi::api {

struct TroubleshootingInstallCheckpoints {
  std::vector<InstallCheckpointView> checkpoints;
  std::optional<std::string> note;
};

struct TroubleshootingDiagnosticsResponse {
  std::uint64_t generated_at_unix = 0;
  std::vector<ServiceDiagnostics> services;
  TroubleshootingRuntimeHealth runtime_health;
  TroubleshootingInstallCheckpoints install_checkpoints;
  TroubleshootingUpdateStatus update_status;
  TroubleshootingUpdateHistory update_history;
  TroubleshootingCloudBridge cloud_bridge;
};

// What the export tells about the device: no network name, serial number,
// MAC address, identity host name or bootstrap timestamps.
struct TroubleshootingDeviceSnapshot {
  bool bootstrap_state_present = false;
  std::optional<std::string> local_hostname;
  std::optional<std::string> hardware_model;
  std::optional<bool> supported;
  std::optional<common::ProvisioningStage> provisioning;
  bool wifi_ssid_present = false;
  std::optional<bool> wifi_hidden;
  std::optional<std::string> wifi_country;
  std::optional<std::string> wifi_ip_address;
  std::optional<std::string> wifi_last_error;
  std::optional<bool> setup_complete;
  bool staged_draft_present = false;
  InstallProgress install_progress;
  bool setup_token_required = false;
};

void to_json(json::Json& j, const TroubleshootingInstallCheckpoints& v);
void to_json(json::Json& j, const TroubleshootingDiagnosticsResponse& v);
void to_json(json::Json& j, const TroubleshootingDeviceSnapshot& v);

// Runs commands: call it off the request threads. Never fails.
TroubleshootingDiagnosticsResponse build_troubleshooting_diagnostics_response(const LocalApiService& service);

TroubleshootingDeviceSnapshot build_troubleshooting_device_snapshot(const DeviceStatusResponse& status);

// "{host name, or tovi, with every character other than an ASCII letter or
// digit made a hyphen}-diagnostics-{timestamp}.json".
std::string troubleshooting_export_filename(const std::optional<std::string>& hostname, std::uint64_t timestamp);

// The export file as pretty JSON, with the device snapshot; the other keys as
// in the diagnostics answer.
std::string troubleshooting_export_json(const TroubleshootingDeviceSnapshot& device,
                                        const TroubleshootingDiagnosticsResponse& diagnostics);

// GET /api/v1/troubleshooting/diagnostics and /export: answered from the
// background workers, so the eighteen unit queries never hold a request thread.
Handler get_troubleshooting_diagnostics(LocalApiService service);
Handler get_troubleshooting_export(LocalApiService service);

}  // namespace tovi::api
