#pragma once

// The non-secret install plan (install-plan.json): what later steps and the
// installer hook work from.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "provisioner/errors.hpp"
#include "provisioner/inputs.hpp"

namespace tovi::provisioner {

struct GatewayPlan {
  std::string id;
  std::string kind;
  bool enabled = false;
  StringMap settings;

  bool operator==(const GatewayPlan&) const = default;
};

// The provider without its secrets; also part of the configuration preview.
struct LlmProviderPlan {
  std::string kind;
  StringMap settings;

  bool operator==(const LlmProviderPlan&) const = default;
};

struct PlannedStep {
  std::string id;      // checkpoint key
  std::string label;
  std::string detail;  // the progress detail

  bool operator==(const PlannedStep&) const = default;
};

struct InstallPlan {
  std::uint16_t version = 1;
  std::uint64_t draft_fingerprint = 0;
  std::uint64_t generated_at_unix = 0;
  std::optional<std::string> device_name;
  std::optional<std::string> timezone;
  std::vector<GatewayPlan> gateways;
  std::optional<LlmProviderPlan> llm_provider;
  // All eleven steps, whatever the run's own plan is.
  std::vector<PlannedStep> planned_steps;

  bool operator==(const InstallPlan&) const = default;
};

std::optional<LlmProviderPlan> provider_plan(const ProvisioningInput& input);

// Takes the current time.
InstallPlan build_install_plan(const ProvisioningInput& input, std::uint64_t fingerprint);

std::expected<void, ProvisionerError> write_install_plan(const std::filesystem::path& path,
                                                         const InstallPlan& plan);

}  // namespace tovi::provisioner
