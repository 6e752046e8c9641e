/*
 * Runs the LLM provider validation step. check_provider picks a path by the staged provider's
 * kind, checks its settings and secret, and builds a Probe describing one GET to a model or
 * deployment listing. fetch_listing makes the request and either hands back the success body or
 * ends the step itself. The kind's code then searches the JSON for the configured model or
 * deployment. finish writes a ProviderValidationReport before passing the outcome on, whereas
 * setting errors, helper failures, unreadable success bodies and malformed or misshapen JSON end
 * the step without a report.
 */
#include "provisioner/validation/provider_validation.hpp"

#include <new>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "provisioner/command_runner.hpp"
#include "provisioner/config.hpp"
#include "provisioner/file_writers.hpp"
#include "provisioner/validation/provider_settings.hpp"

namespace tovi::provisioner {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

ProvisionerError message(std::string text) { return ProvisionerError::message(std::move(text)); }

// The first key wins whenever it is present, even blank (then there is no
// model); the second key only stands in for a missing first key.
std::optional<std::string> optional_model(const StringMap& settings, std::string_view first_key,
                                          std::string_view second_key) {
  // Example: for Ollama the first key is `default`, so with `default` blank and `model` "m1" there
  // is no model and the check runs without a match requirement.
  if (settings.contains(std::string(first_key))) return setting_value(settings, first_key);
  return setting_value(settings, second_key);
}

// What one validation request is about; fills every report.
struct Probe {
  // Held by reference, so a Probe must not outlive the path passed to the function that builds it;
  // every Probe here is local to that call.
  const std::filesystem::path& report_path;
  std::string_view kind;
  std::uint64_t fingerprint;
  std::string_view mode;
  // The full request URL, which also becomes the report's target_url and appears in failure
  // messages.
  std::string url;
  // The model or, for Azure, the deployment to find; nullopt means any success answer passes.
  std::optional<std::string> configured_model;
  // The readable provider name used in texts, separate from `kind` (the staged kind) and `mode`
  // (written as provider_mode).
  std::string_view label;
};

// A success answer whose body was read, as received.
struct Listing {
  std::uint16_t status = 0;
  std::string body;
};

// A reader's error may quote the body, and the body may echo the key.
ProvisionerError without_key(ProvisionerError error, const std::optional<std::string>& api_key) {
  // Without an api_key, the error is returned unchanged.
  if (api_key) error.text = redact_secrets(std::move(error.text), {*api_key});
  return error;
}

// Writes the report, then ends the step with `outcome` unless the write failed.
OperationResult finish(const Probe& probe, std::optional<std::uint16_t> status, bool matched, bool success,
                  std::string detail, OperationResult outcome) {
  // version is fixed at 1, and validated_at_unix is read when the report is written, after the
  // answer came back.
  const ProviderValidationReport report{.version = 1,
                                        .draft_fingerprint = probe.fingerprint,
                                        .validated_at_unix = common::now_unix_seconds(),
                                        .provider_kind = std::string(probe.kind),
                                        .provider_mode = std::string(probe.mode),
                                        .target_url = probe.url,
                                        .configured_model = probe.configured_model,
                                        .matched_model = matched,
                                        .http_status = status,
                                        .success = success,
                                        .detail = std::move(detail)};
  // A failed write replaces `outcome`, even a completed one, so the step never completes unless
  // its report was written.
  if (auto written = write_provider_validation_report(probe.report_path, report); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return outcome;
}

// The body of a success answer, or the step's end for transport errors, HTTP
// errors (both reported) and unreadable bodies (not reported).
std::variant<Listing, OperationResult> fetch_listing(const Probe& probe, Headers headers,
                                                const std::optional<std::string>& api_key,
                                                const HttpClientOptions& http) {
  // The key travels in the headers and in `secrets`; that same list later drives the redaction of
  // the error-body excerpt.
  HttpGetRequest request{.url = probe.url, .headers = std::move(headers), .secrets = {}};
  if (api_key) request.secrets.push_back(*api_key);
  auto result = http_get(request, http);
  // This must come before the generic error branch below, which would otherwise write a
  // transport-error report for a request that never happened.
  if (!result && result.error().helper_failed) {
    // No request was made, so there is nothing to report on the provider.
    return OperationResult(std::unexpected(
        message(fmt::format("{} validation could not run: {}", probe.label, result.error().text))));
  }
  if (!result) {
    // A transport error has no HTTP status, so the report's http_status stays null and the step
    // fails.
    const std::string& error = result.error().text;
    return finish(probe, std::nullopt, false, false,
                  fmt::format("{} validation transport error: {}", probe.label, error),
                  std::unexpected(message(fmt::format("{} validation failed against {}: {}", probe.label,
                                                      probe.url, error))));
  }
  HttpResponse& response = *result;
  // An error status is reported with the status code and a truncated, redacted excerpt of the
  // body, and the step fails.
  if (response.is_http_error()) {
    // An unreadable error body says nothing more than an empty one.
    const std::string excerpt =
        response.body_error ? std::string() : truncate_output(redact_secrets(response.body, request.secrets));
    return finish(probe, response.status, false, false,
                  fmt::format("{} endpoint returned HTTP {}. Body excerpt: {}", probe.label, response.status, excerpt),
                  std::unexpected(message(fmt::format("{} validation failed against {} with HTTP {}", probe.label,
                                                      probe.url, response.status))));
  }
  // A success status with an unreadable body fails without a report, unlike the error branch
  // above, where an unreadable body only empties the excerpt.
  if (response.body_error) {
    return OperationResult(std::unexpected(
        message(fmt::format("failed to read {} validation response: {}", probe.label, *response.body_error))));
  }
  // The body is moved out, since the response is not used again.
  return Listing{response.status, std::move(response.body)};
}

Headers accept_json() { return {{"Accept", "application/json"}}; }

// An entry counts when its string `name` is the model with or without the "models/" prefix, or its
// string `displayName` is exactly the model. Example: model "m1" matches name "models/m1".
// Non-object entries never match.
bool google_lists_model(const json::Json& entry, const std::string& model) {
  if (!entry.is_object()) return false;
  if (const auto name = entry.find("name"); name != entry.end() && name->is_string()) {
    const auto& text = name->get_ref<const std::string&>();
    if (text == model || text == "models/" + model) return true;
  }
  const auto display = entry.find("displayName");
  return display != entry.end() && display->is_string() && display->get_ref<const std::string&>() == model;
}

OperationResult validate_google(const std::filesystem::path& report_path, const LlmProviderInput& provider,
                           std::uint64_t fingerprint, const HttpClientOptions& http) {
  // All settings and the key are checked before any request, so a missing one fails the step
  // without a report.
  const std::string base_url = base_url_or_default(provider.settings, kGoogleDefaultBaseUrl);
  auto model = required_model_setting(provider.settings, "google");
  if (!model) return std::unexpected(std::move(model.error()));
  const auto api_key = setting_value(provider.secrets, "api_key");
  if (!api_key) return std::unexpected(message("google validation requires an api_key secret"));

  // Example: base_url "h/v1/" is trimmed to "h/v1", so the request goes to "h/v1/models"; the
  // provider mode is always "google".
  const Probe probe{report_path, provider.kind, fingerprint, "google", base_url + "/models", *model, "Google"};
  Headers headers = accept_json();
  // Google takes the key in its own header rather than a Bearer Authorization header.
  headers.emplace_back("x-goog-api-key", *api_key);
  auto fetched = fetch_listing(probe, std::move(headers), api_key, http);
  // An ended step, whether reported or not, is returned exactly as fetch_listing produced it.
  if (auto* ended = std::get_if<OperationResult>(&fetched)) return std::move(*ended);
  const Listing& listing = std::get<Listing>(fetched);

  auto doc = json::parse(listing.body);
  // Malformed JSON fails without a report.
  if (!doc) return std::unexpected(without_key(ProvisionerError::json(std::move(doc.error())), api_key));
  const json::Json& root = doc->root;
  const auto models = root.find("models");  // end() for anything but an object
  // A missing or non-array `models` also fails without a report, and this message quotes no body
  // text.
  if (models == root.end() || !models->is_array()) {
    return std::unexpected(message("Google validation response did not contain a JSON 'models' array"));
  }
  bool found = false;
  // The scan stops at the first matching entry.
  for (const json::Json& entry : *models) {
    if (google_lists_model(entry, *model)) {
      found = true;
      break;
    }
  }
  if (found) {
    return finish(probe, listing.status, true, true,
                  fmt::format("Validated Google model discovery and located configured model '{}'.", *model),
                  OperationOutcome::completed());
  }
  // The report records the HTTP status with success and matched_model both false, and the step
  // fails.
  return finish(
      probe, listing.status, false, false,
      fmt::format("Validated Google endpoint health, but the configured model '{}' was not returned by /models.",
                  *model),
      std::unexpected(message(fmt::format(
          "Google validation reached {} but the configured model '{}' was not returned by /models", probe.url,
          *model))));
}

OperationResult validate_azure(const std::filesystem::path& report_path, const LlmProviderInput& provider,
                          std::uint64_t fingerprint, const HttpClientOptions& http) {
  // kLabel appears only in the required-setting errors; later messages use the Probe's label
  // "Azure OpenAI".
  constexpr std::string_view kLabel = "azure-open-ai";
  // All three settings pass through provider_url_value, so each loses its trailing slashes. They
  // are checked in this order, and the first one missing becomes the error.
  auto endpoint = required_provider_setting(provider.settings, "endpoint", kLabel);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  auto deployment = required_provider_setting(provider.settings, "deployment", kLabel);
  if (!deployment) return std::unexpected(std::move(deployment.error()));
  auto api_version = required_provider_setting(provider.settings, "api_version", kLabel);
  if (!api_version) return std::unexpected(std::move(api_version.error()));
  const auto api_key = setting_value(provider.secrets, "api_key");
  if (!api_key) return std::unexpected(message("azure-open-ai validation requires an api_key secret"));

  // Example: endpoint "e" and api_version "v1" give "e/openai/deployments?api-version=v1". The
  // deployment is recorded as the report's configured_model.
  const Probe probe{report_path,
                    provider.kind,
                    fingerprint,
                    "azure-open-ai",
                    fmt::format("{}/openai/deployments?api-version={}", *endpoint, *api_version),
                    *deployment,
                    "Azure OpenAI"};
  Headers headers = accept_json();
  // Azure takes the key in an "api-key" header.
  headers.emplace_back("api-key", *api_key);
  auto fetched = fetch_listing(probe, std::move(headers), api_key, http);
  if (auto* ended = std::get_if<OperationResult>(&fetched)) return std::move(*ended);
  const Listing& listing = std::get<Listing>(fetched);

  // Deployments are matched as an `id` in the top-level `data` array, the same check used for
  // /models listings.
  auto found = response_array_contains_field(listing.body, *deployment, probe.label);
  if (!found) return std::unexpected(without_key(std::move(found.error()), api_key));
  if (*found) {
    return finish(probe, listing.status, true, true,
                  fmt::format("Validated Azure OpenAI endpoint and located configured deployment '{}'.", *deployment),
                  OperationOutcome::completed());
  }
  return finish(
      probe, listing.status, false, false,
      fmt::format("Validated Azure OpenAI endpoint health, but deployment '{}' was not returned by /deployments.",
                  *deployment),
      std::unexpected(message(fmt::format(
          "Azure OpenAI validation reached {} but the configured deployment '{}' was not returned by /deployments",
          probe.url, *deployment))));
}

}  // namespace

// The key names written here are the report file's format. Optional fields are stored as JSON null
// when empty, through json::or_null.
std::expected<void, ProvisionerError> write_provider_validation_report(const std::filesystem::path& path,
                                                                       const ProviderValidationReport& report) {
  json::Json value = json::Json::object();
  value["version"] = report.version;
  value["draft_fingerprint"] = report.draft_fingerprint;
  value["validated_at_unix"] = report.validated_at_unix;
  value["provider_kind"] = report.provider_kind;
  value["provider_mode"] = report.provider_mode;
  value["target_url"] = report.target_url;
  value["configured_model"] = json::or_null(report.configured_model);
  value["matched_model"] = report.matched_model;
  value["http_status"] = json::or_null(report.http_status);
  value["success"] = report.success;
  value["detail"] = report.detail;
  return save_json(path, value);
}

namespace {

OperationResult check_provider(const std::filesystem::path& report_path, const ProvisioningInput& input,
                               std::uint64_t fingerprint, const HttpClientOptions& http) {
  // A missing provider blocks the step rather than failing it, and no report is written.
  if (!input.llm_provider) return OperationOutcome::blocked("No staged LLM provider is available for validation yet.");
  const LlmProviderInput& provider = *input.llm_provider;
  const StringMap& settings = provider.settings;

  // The kind is compared exactly; each branch validates its own settings before handing over to a
  // request.
  if (provider.kind == "ollama") {
    const auto base_url = provider_url_value(settings, "base_url");
    if (!base_url) return std::unexpected(message("ollama validation requires a non-empty base_url setting"));
    const auto mode = setting_value(settings, "provider");
    // Ollama prefers `default` over `model`, the reverse of the two OpenAI kinds below.
    const auto model = optional_model(settings, "default", "model");
    const auto api_key = setting_value(provider.secrets, "api_key");
    // Only the "ollama-cloud" mode needs a key; an unset `provider` setting compares unequal here,
    // and the mode then falls back to "ollama" for the report.
    if (mode == "ollama-cloud" && !api_key) {
      return std::unexpected(message("ollama cloud validation requires an api_key secret"));
    }
    return validate_models_endpoint_provider(report_path, provider.kind, fingerprint, mode.value_or("ollama"),
                                             *base_url, model, api_key, "Ollama", http);
  }
  if (provider.kind == "open-ai") {
    // OpenAI has a built-in base URL but always needs a key.
    const std::string base_url = base_url_or_default(settings, kOpenAiDefaultBaseUrl);
    const auto model = optional_model(settings, "model", "default");
    const auto api_key = setting_value(provider.secrets, "api_key");
    if (!api_key) return std::unexpected(message("open-ai validation requires an api_key secret"));
    return validate_models_endpoint_provider(report_path, provider.kind, fingerprint, "open-ai", base_url, model,
                                             api_key, "OpenAI", http);
  }
  // A compatible endpoint must name its base_url, but its key is optional, and without one no
  // Authorization header is sent.
  if (provider.kind == "open-ai-compatible") {
    const auto base_url = provider_url_value(settings, "base_url");
    if (!base_url) {
      return std::unexpected(message("open-ai-compatible validation requires a non-empty base_url setting"));
    }
    const auto model = optional_model(settings, "model", "default");
    const auto api_key = setting_value(provider.secrets, "api_key");
    return validate_models_endpoint_provider(report_path, provider.kind, fingerprint, "open-ai-compatible",
                                             *base_url, model, api_key, "OpenAI-compatible provider", http);
  }
  if (provider.kind == "google") return validate_google(report_path, provider, fingerprint, http);
  if (provider.kind == "azure-open-ai") return validate_azure(report_path, provider, fingerprint, http);
  // Unrecognised kinds block the step with no report.
  return OperationOutcome::blocked(
      fmt::format("LLM provider validation is currently wired for Ollama, OpenAI, Azure OpenAI, Google, and "
                  "OpenAI-compatible endpoints. '{}' remains pending later Phase 3 work.",
                  provider.kind));
}

}  // namespace

OperationResult validate_configured_provider(const std::filesystem::path& report_path, const ProvisioningInput& input,
                                        std::uint64_t fingerprint, const HttpClientOptions& http) {
  // The answer of a server the user named is held and parsed here; running
  // out of memory on it fails the check, not the service.
  try {
    // Only std::bad_alloc is caught; any other exception leaves this function.
    return check_provider(report_path, input, fingerprint, http);
  } catch (const std::bad_alloc&) {
    return std::unexpected(message("LLM provider validation ran out of memory"));
  }
}

OperationResult validate_models_endpoint_provider(const std::filesystem::path& report_path, std::string_view kind,
                                             std::uint64_t fingerprint, std::string_view provider_mode,
                                             std::string_view base_url, const std::optional<std::string>& model,
                                             const std::optional<std::string>& api_key, std::string_view label,
                                             const HttpClientOptions& http) {
  // Example: base_url "h/v1" gives "h/v1/models". Callers pass base_url already stripped of
  // trailing slashes.
  const Probe probe{report_path, kind, fingerprint, provider_mode, fmt::format("{}/models", base_url), model, label};
  Headers headers = accept_json();
  // A Bearer header is sent only when a key is present.
  if (api_key) headers.emplace_back("Authorization", fmt::format("Bearer {}", *api_key));
  auto fetched = fetch_listing(probe, std::move(headers), api_key, http);
  if (auto* ended = std::get_if<OperationResult>(&fetched)) return std::move(*ended);
  const Listing& listing = std::get<Listing>(fetched);

  // Without a model, the body is never parsed: any success answer completes the step, with
  // matched_model recorded as true.
  if (!model) {
    return finish(probe, listing.status, true, true,
                  fmt::format("Validated {} endpoint health without a configured model match requirement.", label),
                  OperationOutcome::completed());
  }
  auto found = response_array_contains_field(listing.body, *model, label);
  // Malformed JSON or a missing `data` array fails without a report, with the key redacted from
  // the error.
  if (!found) return std::unexpected(without_key(std::move(found.error()), api_key));
  if (*found) {
    return finish(probe, listing.status, true, true,
                  fmt::format("Validated {} endpoint and located configured model '{}'.", label, *model),
                  OperationOutcome::completed());
  }
  // The failure message names the URL but not the model; the report's detail carries the model
  // name.
  return finish(
      probe, listing.status, false, false,
      fmt::format("Validated {} endpoint health, but the configured model '{}' was not returned by /models.", label,
                  *model),
      std::unexpected(message(fmt::format(
          "{} validation reached {} but the configured model was not returned by /models", label, probe.url))));
}

// The body must be a JSON object whose `data` is an array. Matching is exact and case-sensitive.
// Example: body {"data":[{"id":"a"},{"id":"b"}]} with expected "b" gives true; {"data":{}} gives
// the missing-array error.
std::expected<bool, ProvisionerError> response_array_contains_field(std::string_view body,
                                                                    std::string_view expected,
                                                                    std::string_view label) {
  auto doc = json::parse(body);
  if (!doc) return std::unexpected(ProvisionerError::json(std::move(doc.error())));
  const json::Json& root = doc->root;
  const auto data = root.find("data");  // end() for anything but an object
  if (data == root.end() || !data->is_array()) {
    return std::unexpected(
        message(fmt::format("{} validation response did not contain a JSON '{}' array", label, "data")));
  }
  for (const json::Json& entry : *data) {
    // Entries that are not objects, or lack a string `id`, are skipped rather than treated as
    // errors.
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    if (id != entry.end() && id->is_string() && id->get_ref<const std::string&>() == expected) return true;
  }
  return false;
}

}  // namespace tovi::provisioner
