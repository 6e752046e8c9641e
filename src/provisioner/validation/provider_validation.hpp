#pragma once

// The step that proves the staged LLM provider answers with the staged
// settings and key: one request to its model listing, a report of what came
// back in provider-validation.json, then completed, blocked or failed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "provisioner/errors.hpp"
#include "provisioner/inputs.hpp"
#include "provisioner/operation_outcome.hpp"
#include "provisioner/validation/http_client.hpp"

namespace tovi::provisioner {

struct ProviderValidationReport {
  std::uint16_t version = 1;
  std::uint64_t draft_fingerprint = 0;
  std::uint64_t validated_at_unix = 0;
  std::string provider_kind;
  std::string provider_mode;
  std::string target_url;
  std::optional<std::string> configured_model;
  bool matched_model = false;
  std::optional<std::uint16_t> http_status;
  bool success = false;
  std::string detail;

  bool operator==(const ProviderValidationReport&) const = default;
};

// Pretty JSON through the engine's writer (mode 0640, replaced by rename).
std::expected<void, ProvisionerError> write_provider_validation_report(const std::filesystem::path& path,
                                                                       const ProviderValidationReport& report);

// The step. `http` only ever differs from the default in tests. When the
// live-check helper gives no answer, the step fails without a report: no
// request may have been made.
OperationResult validate_configured_provider(const std::filesystem::path& report_path, const ProvisioningInput& input,
                                        std::uint64_t fingerprint, const HttpClientOptions& http = {});

// The shared check of "ollama", "open-ai" and "open-ai-compatible": GET
// {base_url}/models, and with a model, find it as an `id` in `data`.
OperationResult validate_models_endpoint_provider(const std::filesystem::path& report_path, std::string_view kind,
                                             std::uint64_t fingerprint, std::string_view provider_mode,
                                             std::string_view base_url, const std::optional<std::string>& model,
                                             const std::optional<std::string>& api_key, std::string_view label,
                                             const HttpClientOptions& http = {});

// Whether the top-level `data` array of the JSON `body` holds an object whose
// string `id` is `expected`. Json error when the body is not JSON;
// "{label} validation response did not contain a JSON 'data' array" when
// `data` is missing or not an array.
std::expected<bool, ProvisionerError> response_array_contains_field(std::string_view body,
                                                                    std::string_view expected,
                                                                    std::string_view label);

}  // namespace tovi::provisioner
