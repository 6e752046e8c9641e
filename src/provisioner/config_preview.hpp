#pragma once

// The non-secret preview of the Hermes configuration
// (hermes-config-preview.json; also the runtime's generated configuration).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "provisioner/errors.hpp"
#include "provisioner/inputs.hpp"
#include "provisioner/install_plan.hpp"

namespace tovi::provisioner {

struct GatewayPreview {
  std::string kind;
  StringMap settings;

  bool operator==(const GatewayPreview&) const = default;
};

struct HermesConfigPreview {
  std::uint16_t version = 1;
  std::uint64_t draft_fingerprint = 0;
  std::uint64_t generated_at_unix = 0;
  // "device_name" and "timezone", each only when the input has it.
  StringMap runtime;
  // Gateway id -> preview, every gateway, enabled or not.
  std::map<std::string, GatewayPreview> gateways;
  std::optional<LlmProviderPlan> llm_provider;

  bool operator==(const HermesConfigPreview&) const = default;
};

// Takes the current time.
HermesConfigPreview build_config_preview(const ProvisioningInput& input, std::uint64_t fingerprint);

std::expected<void, ProvisionerError> write_config_preview(const std::filesystem::path& path,
                                                           const HermesConfigPreview& preview);

}  // namespace tovi::provisioner
