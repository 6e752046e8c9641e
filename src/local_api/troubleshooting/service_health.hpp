#pragma once

// Live health of the appliance's units: what the service manager says about
// each one's state and its last journal lines. Every problem ends up as a text
// in a note; nothing here fails. The commands block, so callers run this on a
// background worker, never on a request thread.

#include <array>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "local_api/recovery_config.hpp"

namespace tovi::api {

class LocalApiService;

struct TroubleshootingServiceSpec {
  std::string_view unit;
  std::string_view label;
  bool restart_supported = true;
  // What restarting the unit does to the device, shown with its diagnostics.
  std::string_view restart_note;
};

// The six units of the appliance, in the order they are shown.
extern const std::array<TroubleshootingServiceSpec, 6> kTroubleshootingServices;

// The row whose unit is exactly `unit` (case-sensitive, untrimmed).
std::optional<TroubleshootingServiceSpec> troubleshooting_service_spec_by_unit(std::string_view unit);

// Both outputs of a finished command, decoded and trimmed; the exit status
// does not matter here. (Not `stdout`/`stderr`: those are macros of <cstdio>.)
struct CapturedCommand {
  std::string stdout_text;
  std::string stderr_text;
};

// Why a command gave no output: the system's reason it could not run, or
// "timed out after 10 s".
struct CaptureError {
  std::string text;
};

// Runs `program` (looked up on the search path) with `args` to its end, or
// until `time_limit`, when it and its process group are killed.
std::expected<CapturedCommand, CaptureError> capture_command_output(
    const std::string& program, const std::vector<std::string>& args,
    std::chrono::milliseconds time_limit);

struct ServiceState {
  std::string state;
  // "{verb} unavailable for {unit}: {error}" when the command could not run.
  std::optional<std::string> detail;
};

// The first non-empty line of `program verb unit` (standard output, else
// standard error), or "unknown".
ServiceState read_service_state(const std::string& program, std::string_view verb, std::string_view unit,
                                std::chrono::milliseconds time_limit);

struct ServiceDiagnostics {
  std::string unit;
  std::string label;
  std::string active_state;
  std::string enabled_state;
  bool restart_supported = true;
  std::vector<std::string> recent_logs;
  std::optional<std::string> note;

  bool operator==(const ServiceDiagnostics&) const = default;
};

void to_json(json::Json& j, const ServiceDiagnostics& d);

// The unit's states and journal; its three commands run side by side.
ServiceDiagnostics collect_single_service_diagnostics(const RecoveryConfig& config,
                                                      const TroubleshootingServiceSpec& spec);

// One entry per table row, in table order. The rows are collected side by
// side, so a unit whose commands hang only delays its own entry.
std::vector<ServiceDiagnostics> collect_service_diagnostics(const RecoveryConfig& config);
std::vector<ServiceDiagnostics> collect_service_diagnostics(const LocalApiService& service);

}  // namespace tovi::api
