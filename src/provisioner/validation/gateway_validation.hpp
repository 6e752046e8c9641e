#pragma once

// The step that proves every enabled messaging gateway works before Hermes is
// configured: Telegram and Discord by one lookup on their HTTP APIs, email by
// an SMTP login, webhook locally by deriving its route. The first failure
// blocks the run so the user can fix the draft; every check made is recorded
// in gateway-validation.json.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "provisioner/errors.hpp"
#include "provisioner/inputs.hpp"
#include "provisioner/operation_outcome.hpp"
#include "provisioner/validation/http_client.hpp"
#include "provisioner/validation/smtp_probe.hpp"

namespace tovi::provisioner {

struct Provisioner;

inline constexpr std::string_view kGatewayValidatorUserAgent = "tovi-hermes-phase3-validator/1";

struct GatewayValidationResult {
  std::string gateway_id;
  std::string gateway_kind;
  std::string target;
  bool success = false;
  std::optional<std::uint16_t> http_status;
  std::string detail;

  static GatewayValidationResult failure(const GatewayInput& gateway, std::string target,
                                         std::optional<std::uint16_t> http_status, std::string detail);

  bool operator==(const GatewayValidationResult&) const = default;
};

struct GatewayValidationSummary {
  std::uint16_t version = 1;
  std::uint64_t draft_fingerprint = 0;
  std::uint64_t validated_at_unix = 0;
  bool success = false;
  std::vector<GatewayValidationResult> gateways;

  bool operator==(const GatewayValidationSummary&) const = default;
};

// Pretty JSON through the engine's writer (mode 0640, replaced by rename).
std::expected<void, ProvisionerError> write_gateway_validation_summary(const std::filesystem::path& path,
                                                                      const GatewayValidationSummary& summary);

// Time limits of the live checks; they only ever differ from the defaults in tests.
struct GatewayValidationLimits {
  HttpClientOptions http;
  SmtpLimits smtp;
};

// The step: the provisioner gives the summary path and the Telegram and
// Discord API bases. When the live-check helper gives no answer, the step
// fails (it does not block: the draft is not at fault) and writes no summary.
OperationResult validate_configured_gateways(const Provisioner& provisioner, const std::vector<GatewayInput>& gateways,
                                        std::uint64_t fingerprint, const GatewayValidationLimits& limits = {});

}  // namespace tovi::provisioner
