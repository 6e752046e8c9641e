#pragma once

// The recorded side of troubleshooting: a summary of the health snapshots the
// runtime health daemon keeps in its history file. The daemon owns the file's
// format, so every value is read leniently and every problem with the file is
// a note, never an error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace tovi::api {

struct TroubleshootingRuntimeServiceHealth {
  std::string unit;
  std::string label;
  bool required = false;
  std::string active_state = "unknown";
  std::string enabled_state = "unknown";
  bool ok = false;
  std::string detail;

  bool operator==(const TroubleshootingRuntimeServiceHealth&) const = default;
};

struct TroubleshootingRuntimeHealthSnapshot {
  std::optional<std::uint64_t> generated_at_unix;
  std::optional<std::string> overall;
  std::optional<bool> bootstrap_state_present;
  std::optional<bool> setup_complete;
  std::optional<std::string> provisioning;
  std::optional<std::string> network_default_route_interface;
  std::optional<std::string> network_link_state;
  std::optional<std::string> network_probe_target;
  std::optional<bool> network_reachable;
  std::optional<std::string> network_detail;
  std::vector<std::string> network_warnings;
  std::optional<bool> phase3_state_present;
  std::optional<std::string> hermes_version;
  std::optional<bool> install_success;
  std::optional<bool> verification_success;
  std::optional<std::string> provider_kind;
  std::optional<bool> provider_validation_success;
  std::optional<bool> gateway_validation_success;
  std::vector<std::string> runtime_artifact_warnings;
  std::vector<TroubleshootingRuntimeServiceHealth> services;
  std::vector<std::string> resource_warnings;
  std::vector<std::string> remediation_hints;

  bool operator==(const TroubleshootingRuntimeHealthSnapshot&) const = default;
};

struct TroubleshootingRuntimeHealth {
  std::string history_path;
  // False only when the file's metadata cannot be read.
  bool history_present = false;
  std::uint64_t snapshot_count = 0;
  std::optional<TroubleshootingRuntimeHealthSnapshot> latest;
  // The last snapshots, at most 8, newest first.
  std::vector<TroubleshootingRuntimeHealthSnapshot> recent;
  // Why there is no snapshot; absent when at least one was read.
  std::optional<std::string> note;

  bool operator==(const TroubleshootingRuntimeHealth&) const = default;
};

void to_json(json::Json& j, const TroubleshootingRuntimeServiceHealth& s);
void to_json(json::Json& j, const TroubleshootingRuntimeHealthSnapshot& s);
void to_json(json::Json& j, const TroubleshootingRuntimeHealth& h);

// One snapshot object of the history file, whatever its shape; values of the
// wrong type read as absent.
TroubleshootingRuntimeHealthSnapshot runtime_health_snapshot_summary(const json::Json& snapshot);

// Reads and summarises the history file at `path`. Never fails.
TroubleshootingRuntimeHealth collect_runtime_health_history(const std::filesystem::path& path);

}  // namespace tovi::api
