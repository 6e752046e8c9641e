// The LLM provider check against a scripted provider on loopback: which
// request each kind sends, how the answer ends the step, and the report.

#include "provisioner/validation/provider_validation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_http_server.hpp"
#include "support/temp_dir.hpp"

namespace tovi::provisioner {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value is checked to come back unchanged as the report's draft_fingerprint.
constexpr std::uint64_t kFingerprint = 0xfeedbeefcafe1234ULL;
// Two seconds is enough for loopback replies. The stall case overrides it with 200ms against a 5s
// stall.
const HttpClientOptions kHttp{.timeout = 2s};

// One listing that serves every kind: `data` for the OpenAI-style kinds and
// Azure, `models` for Google.
const char* const kListing = R"({
  "data": [{"id": "llama3"}, {"id": "gpt-4o"}, {"id": "chat-deploy"}, {"object": "model"}, "gpt-odd"],
  "models": [{"name": "models/gemini-pro"}, {"name": "other", "displayName": "Gemini Flash"}, 7]
})";

// Only status and body are set. Callers adjust stall or cut_body on the returned copy.
test::ScriptedReply reply(int status, std::string body) {
  test::ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Secrets default to empty, which lets cases run without an api_key.
LlmProviderInput provider(std::string kind, StringMap settings, StringMap secrets = {}) {
  return LlmProviderInput{.kind = std::move(kind), .settings = std::move(settings), .secrets = std::move(secrets)};
}

// "completed", "blocked: {message}" or "failed: {display}", for tables.
std::string outcome(const OperationResult& result) {
  // An error reads as "failed: ...". A value that is not completed is a blocked step and carries
  // its message instead.
  if (!result) return "failed: " + result.error().display();
  return result->is_completed() ? "completed" : "blocked: " + result->message;
}

// Drops the Host header, whose value carries the scripted server's port. The remaining headers are
// compared in order.
Headers without_host(const Headers& headers) {
  Headers out;
  for (const auto& header : headers) {
    if (header.first != "Host") out.push_back(header);
  }
  return out;
}

class ProviderValidation : public ::testing::Test {
 protected:
  // The report goes under the per-test temporary directory, so each test starts without a report
  // and can check whether one was written.
  std::filesystem::path report_path() const { return dir_ / "runtime" / "config" / "provider-validation.json"; }
  std::string url(std::string_view path) const { return server_.base_url() + std::string(path); }

  // The provider is wrapped in an otherwise empty ProvisioningInput and validated against
  // report_path and kFingerprint.
  OperationResult run(std::optional<LlmProviderInput> llm, const HttpClientOptions& http = kHttp) const {
    ProvisioningInput input;
    input.llm_provider = std::move(llm);
    return validate_configured_provider(report_path(), input, kFingerprint, http);
  }

  json::Json report() const { return json::Json::parse(test::read_file(report_path())); }

  // dir_ is declared before server_, so it is constructed first and destroyed last.
  test::TempDir dir_;
  test::ScriptedHttpServer server_;
};

TEST_F(ProviderValidation, InputProblemsEndTheStepBeforeAnyRequest) {
  const std::string base = url("/v1");
  struct Case {
    std::optional<LlmProviderInput> llm;
    std::string outcome;
  };
  // A missing provider and an unknown kind are blocked: a completed-type result carrying a
  // message. Bad settings are failures. Kinds match case-sensitively, so "OpenAI" is unknown.
  // Settings are checked before the key: google with a blank model fails on the model although a
  // key is given. Azure checks endpoint, deployment and api_version, in that order, before
  // api_key.
  const std::vector<Case> cases{
      {std::nullopt, "blocked: No staged LLM provider is available for validation yet."},
      {provider("anthropic", {{"base_url", base}}),
       "blocked: LLM provider validation is currently wired for Ollama, OpenAI, Azure OpenAI, Google, and "
       "OpenAI-compatible endpoints. 'anthropic' remains pending later Phase 3 work."},
      {provider("OpenAI", {{"base_url", base}}, {{"api_key", "k"}}),
       "blocked: LLM provider validation is currently wired for Ollama, OpenAI, Azure OpenAI, Google, and "
       "OpenAI-compatible endpoints. 'OpenAI' remains pending later Phase 3 work."},
      {provider("ollama", {{"base_url", " // "}}), "failed: ollama validation requires a non-empty base_url setting"},
      {provider("ollama", {{"base_url", base}, {"provider", " ollama-cloud "}}, {{"api_key", "  "}}),
       "failed: ollama cloud validation requires an api_key secret"},
      {provider("open-ai", {{"base_url", base}}), "failed: open-ai validation requires an api_key secret"},
      {provider("open-ai-compatible", {{"model", "m"}}, {{"api_key", "k"}}),
       "failed: open-ai-compatible validation requires a non-empty base_url setting"},
      {provider("google", {{"base_url", base}, {"model", " "}}, {{"api_key", "k"}}),
       "failed: google runtime materialization requires a non-empty model setting"},
      {provider("google", {{"base_url", base}, {"default", "gemini-pro"}}),
       "failed: google validation requires an api_key secret"},
      {provider("azure-open-ai", {{"deployment", "d"}}, {{"api_key", "k"}}),
       "failed: azure-open-ai runtime materialization requires a non-empty endpoint setting"},
      {provider("azure-open-ai", {{"endpoint", base}, {"deployment", "/"}}, {{"api_key", "k"}}),
       "failed: azure-open-ai runtime materialization requires a non-empty deployment setting"},
      {provider("azure-open-ai", {{"endpoint", base}, {"deployment", "d"}}, {{"api_key", "k"}}),
       "failed: azure-open-ai runtime materialization requires a non-empty api_version setting"},
      {provider("azure-open-ai", {{"endpoint", base}, {"deployment", "d"}, {"api_version", "v"}}),
       "failed: azure-open-ai validation requires an api_key secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    EXPECT_EQ(outcome(run(c.llm)), c.outcome);
    // Input problems end the step before any report is written.
    EXPECT_FALSE(std::filesystem::exists(report_path()));
  }
  // Checked once after all cases: none of them got as far as sending a request.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ProviderValidation, EachKindAsksItsListingWithItsHeaders) {
  // Both routes answer with the same listing, so each kind finds its model in the part of kListing
  // it reads.
  server_.on("/v1/models", reply(200, kListing));
  server_.on("/openai/deployments", reply(200, kListing));
  const Headers accept{{"Accept", "application/json"}};
  // Every request carries Accept first, and the auth header, when there is one, comes after it.
  const auto with = [&accept](std::string name, std::string value) {
    Headers headers = accept;
    headers.emplace_back(std::move(name), std::move(value));
    return headers;
  };
  struct Case {
    std::string name;
    LlmProviderInput llm;
    std::string target;
    Headers headers;
    std::string mode;
    std::optional<std::string> model;
    std::string detail;
  };
  const std::string base = url("/v1");
  // Traces: ollama strips the three trailing slashes, takes "default" over "model" and trims the
  // key to "ok-key". A blank provider setting leaves mode "ollama". A blank default with model
  // "gpt-4o" still leaves no configured model. For open-ai a blank model means no model check even
  // though a default is set. google and azure send their own key headers. Azure's deployment "
  // chat-deploy/ " is trimmed and loses its slash.
  const std::vector<Case> cases{
      {"ollama takes default over model and sends a key it is given",
       provider("ollama", {{"base_url", base + "///"}, {"default", "llama3"}, {"model", "gpt-4o"}},
                {{"api_key", " ok-key "}}),
       "/v1/models", with("Authorization", "Bearer ok-key"), "ollama", "llama3",
       "Validated Ollama endpoint and located configured model 'llama3'."},
      {"ollama cloud",
       provider("ollama", {{"base_url", base}, {"provider", "ollama-cloud"}, {"model", "llama3"}},
                {{"api_key", "ck"}}),
       "/v1/models", with("Authorization", "Bearer ck"), "ollama-cloud", "llama3",
       "Validated Ollama endpoint and located configured model 'llama3'."},
      {"ollama without model or key",
       provider("ollama", {{"base_url", base}, {"provider", " "}, {"default", ""}, {"model", "gpt-4o"}}),
       "/v1/models", accept, "ollama", std::nullopt,
       "Validated Ollama endpoint health without a configured model match requirement."},
      {"open-ai takes model over default",
       provider("open-ai", {{"base_url", base + "/"}, {"model", "gpt-4o"}, {"default", "nope"}}, {{"api_key", "sk"}}),
       "/v1/models", with("Authorization", "Bearer sk"), "open-ai", "gpt-4o",
       "Validated OpenAI endpoint and located configured model 'gpt-4o'."},
      {"open-ai with a blank model checks no model",
       provider("open-ai", {{"base_url", base}, {"model", " "}, {"default", "nope"}}, {{"api_key", "sk"}}),
       "/v1/models", with("Authorization", "Bearer sk"), "open-ai", std::nullopt,
       "Validated OpenAI endpoint health without a configured model match requirement."},
      {"open-ai-compatible without a key",
       provider("open-ai-compatible", {{"base_url", base}, {"default", "llama3"}}), "/v1/models", accept,
       "open-ai-compatible", "llama3",
       "Validated OpenAI-compatible provider endpoint and located configured model 'llama3'."},
      {"google with a blank model takes default, matched by models/ prefix",
       provider("google", {{"base_url", base}, {"model", ""}, {"default", "gemini-pro"}}, {{"api_key", "gk"}}),
       "/v1/models", with("x-goog-api-key", "gk"), "google", "gemini-pro",
       "Validated Google model discovery and located configured model 'gemini-pro'."},
      {"google matched by displayName",
       provider("google", {{"base_url", base}, {"model", "Gemini Flash"}}, {{"api_key", "gk"}}), "/v1/models",
       with("x-goog-api-key", "gk"), "google", "Gemini Flash",
       "Validated Google model discovery and located configured model 'Gemini Flash'."},
      {"azure",
       provider("azure-open-ai",
                {{"endpoint", server_.base_url() + "//"}, {"deployment", " chat-deploy/ "}, {"api_version", "2024-06"}},
                {{"api_key", "ak"}}),
       "/openai/deployments?api-version=2024-06", with("api-key", "ak"), "azure-open-ai", "chat-deploy",
       "Validated Azure OpenAI endpoint and located configured deployment 'chat-deploy'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(outcome(run(c.llm)), "completed");
    // Requests accumulate across cases, so the last one belongs to this case.
    const auto seen = server_.requests().back();
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(without_host(seen.headers), c.headers);
    const json::Json r = report();
    EXPECT_EQ(r["provider_kind"], c.llm.kind);
    EXPECT_EQ(r["provider_mode"], c.mode);
    // target_url is the full URL, including azure's api-version query.
    EXPECT_EQ(r["target_url"], url(c.target));
    EXPECT_EQ(r["configured_model"], json::or_null(c.model));
    // matched_model is true even when no model was configured.
    EXPECT_EQ(r["matched_model"], true);
    EXPECT_EQ(r["http_status"], 200);
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["detail"], c.detail);
  }
}

TEST_F(ProviderValidation, ReportHasItsKeysInOrder) {
  // With no model configured, a 200 body that is not JSON still completes the step.
  server_.on("/v1/models", reply(200, "plain text is fine without a model"));
  // Taken before the run, so the report's whole-second timestamp cannot be below it.
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));

  ASSERT_EQ(outcome(run(provider("open-ai-compatible", {{"base_url", url("/v1")}}))), "completed");

  const json::Json r = report();
  std::vector<std::string> keys;
  // items() is iterated in stored order, and that order is what gets compared.
  for (const auto& [key, value] : r.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "draft_fingerprint", "validated_at_unix", "provider_kind",
                                            "provider_mode", "target_url", "configured_model", "matched_model",
                                            "http_status", "success", "detail"}));
  EXPECT_EQ(r["version"], 1);
  EXPECT_EQ(r["draft_fingerprint"], kFingerprint);
  EXPECT_GE(r["validated_at_unix"].get<std::uint64_t>(), before);
  EXPECT_TRUE(r["configured_model"].is_null());
  // Owner read and write, group read, nothing for others.
  EXPECT_EQ(test::file_mode(report_path()), 0640u);
}

TEST_F(ProviderValidation, FailuresAfterARequestAreReported) {
  // The 300 x's push the body well past the 240-character excerpt.
  const std::string long_body = "denied " + std::string(300, 'x');
  test::ScriptedReply stalled = reply(200, kListing);
  stalled.stall = 5s;
  test::ScriptedReply cut_error = reply(503, "overloaded, try later");
  cut_error.cut_body = true;
  // The redirect points here. It must receive nothing, because the 302 is not followed.
  test::ScriptedHttpServer elsewhere;
  // The body repeats the key, padded with spaces and a newline. The excerpt comes out trimmed with
  // the key redacted.
  server_.on("/unauthorized/models", reply(401, "  invalid key sk-live-1 \n"));
  server_.on("/long/models", reply(500, long_body));
  server_.on("/cut/models", cut_error);
  server_.on("/slow/models", stalled);
  server_.on("/moved/models", test::redirect_to(elsewhere.base_url() + "/models"));
  server_.on("/v1/models", reply(200, kListing));
  server_.on("/openai/deployments", reply(200, kListing));

  // Every OpenAI case sends the key sk-live-1, which must then appear nowhere in the outcome or
  // the report file.
  const auto openai = [this](std::string path, std::string model = "gpt-4o") {
    return provider("open-ai", {{"base_url", url(path)}, {"model", model}}, {{"api_key", "sk-live-1"}});
  };
  struct Case {
    LlmProviderInput llm;
    HttpClientOptions http;
    std::optional<int> status;
    std::string detail;  // a prefix for transport errors, whose wording is curl's
    std::string outcome;
  };
  // A cut 503 body leaves an empty excerpt. The slow case has no HTTP status at all. A missing
  // model is named in the Google and Azure outcomes, but only in the detail for OpenAI.
  const std::vector<Case> cases{
      {openai("/unauthorized"), kHttp, 401, "OpenAI endpoint returned HTTP 401. Body excerpt: invalid key <redacted>",
       fmt::format("failed: OpenAI validation failed against {}/unauthorized/models with HTTP 401", url(""))},
      {openai("/long"), kHttp, 500,
       "OpenAI endpoint returned HTTP 500. Body excerpt: " + long_body.substr(0, 240) + "...",
       fmt::format("failed: OpenAI validation failed against {} with HTTP 500", url("/long/models"))},
      {openai("/cut"), kHttp, 503, "OpenAI endpoint returned HTTP 503. Body excerpt: ",
       fmt::format("failed: OpenAI validation failed against {} with HTTP 503", url("/cut/models"))},
      {openai("/moved"), kHttp, 302, "OpenAI endpoint returned HTTP 302. Body excerpt: redirected to another host",
       fmt::format("failed: OpenAI validation failed against {} with HTTP 302", url("/moved/models"))},
      {openai("/slow"), HttpClientOptions{.timeout = 200ms}, std::nullopt, "OpenAI validation transport error: ",
       fmt::format("failed: OpenAI validation failed against {}: ", url("/slow/models"))},
      {openai("/v1", "gpt-5"), kHttp, 200,
       "Validated OpenAI endpoint health, but the configured model 'gpt-5' was not returned by /models.",
       fmt::format("failed: OpenAI validation reached {} but the configured model was not returned by /models",
                   url("/v1/models"))},
      {provider("google", {{"base_url", url("/v1")}, {"model", "gemini-flash"}}, {{"api_key", "gk"}}), kHttp, 200,
       "Validated Google endpoint health, but the configured model 'gemini-flash' was not returned by /models.",
       fmt::format("failed: Google validation reached {} but the configured model 'gemini-flash' was not returned "
                   "by /models",
                   url("/v1/models"))},
      {provider("azure-open-ai", {{"endpoint", url("")}, {"deployment", "gpt-4"}, {"api_version", "1"}},
                {{"api_key", "ak"}}),
       kHttp, 200, "Validated Azure OpenAI endpoint health, but deployment 'gpt-4' was not returned by /deployments.",
       fmt::format("failed: Azure OpenAI validation reached {} but the configured deployment 'gpt-4' was not "
                   "returned by /deployments",
                   url("/openai/deployments?api-version=1"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    const std::string got = outcome(run(c.llm, c.http));
    // Outcomes are compared by prefix because transport error wording comes from curl.
    EXPECT_TRUE(got.starts_with(c.outcome)) << got;
    EXPECT_EQ(got.find("sk-live-1"), std::string::npos);
    const json::Json r = report();
    // http_status is null only in the transport-error case, where no HTTP answer arrived.
    EXPECT_EQ(r["http_status"], json::or_null(c.status));
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["matched_model"], false);
    const auto detail = r["detail"].get<std::string>();
    if (c.status) {
      EXPECT_EQ(detail, c.detail);
    } else {
      // The transport detail must hold more than its fixed prefix.
      EXPECT_TRUE(detail.starts_with(c.detail) && detail.size() > c.detail.size()) << detail;
      // The text after the ": " that follows "/slow/models" in the outcome must equal the detail's
      // text after its prefix. Both then show the same curl cause.
      EXPECT_EQ(got.substr(got.find(": ", got.find("/slow/models")) + 2), detail.substr(c.detail.size()));
    }
    // The raw report file is searched too, not just the parsed detail.
    EXPECT_EQ(test::read_file(report_path()).find("sk-live-1"), std::string::npos);
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(ProviderValidation, UnusableListingsFailWithoutAReport) {
  // A 200 whose body is cut short fails while being read.
  test::ScriptedReply cut = reply(200, kListing);
  cut.cut_body = true;
  server_.on("/cut/models", cut);
  server_.on("/text/models", reply(200, "<html>hello</html>"));
  // An object with "models" but no "data" fails the OpenAI reader. So does a top-level array in
  // the next route, and "models" as an object for Google.
  server_.on("/nodata/models", reply(200, R"({"models": []})"));
  server_.on("/listdata/models", reply(200, R"([{"id": "gpt-4o"}])"));
  server_.on("/nomodels/models", reply(200, R"({"models": {"name": "gemini-pro"}})"));
  // Azure's listing is also read from "data", so a "value" array does not count.
  server_.on("/openai/deployments", reply(200, R"({"value": []})"));
  const auto openai = [this](std::string path) {
    return provider("open-ai", {{"base_url", url(path)}, {"model", "gpt-4o"}}, {{"api_key", "sk"}});
  };
  const auto google = [this](std::string path) {
    return provider("google", {{"base_url", url(path)}, {"model", "gemini-pro"}}, {{"api_key", "gk"}});
  };
  struct Case {
    LlmProviderInput llm;
    std::string outcome;  // a prefix where the wording is curl's or the JSON reader's
  };
  // Each expected text is a prefix. Read and JSON errors end in wording that comes from curl or
  // the JSON reader.
  const std::vector<Case> cases{
      {openai("/cut"), "failed: failed to read OpenAI validation response: "},
      {google("/cut"), "failed: failed to read Google validation response: "},
      {openai("/text"), "failed: JSON error: "},
      {google("/text"), "failed: JSON error: "},
      {openai("/nodata"), "failed: OpenAI validation response did not contain a JSON 'data' array"},
      {openai("/listdata"), "failed: OpenAI validation response did not contain a JSON 'data' array"},
      {google("/nomodels"), "failed: Google validation response did not contain a JSON 'models' array"},
      {provider("azure-open-ai", {{"endpoint", url("")}, {"deployment", "d"}, {"api_version", "1"}},
                {{"api_key", "ak"}}),
       "failed: Azure OpenAI validation response did not contain a JSON 'data' array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    const std::string got = outcome(run(c.llm));
    EXPECT_TRUE(got.starts_with(c.outcome)) << got;
    // An unusable listing ends the step before any report is written.
    EXPECT_FALSE(std::filesystem::exists(report_path()));
  }
}

TEST_F(ProviderValidation, ReportThatCannotBeWrittenFailsTheStep) {
  server_.on("/v1/models", reply(200, kListing));
  // A regular file at runtime keeps runtime/config from being created. The request succeeds but
  // the report write fails.
  test::write_file(dir_ / "runtime", "a file where the directory should be");

  const auto result = run(provider("open-ai", {{"base_url", url("/v1")}, {"model", "gpt-4o"}}, {{"api_key", "sk"}}));

  ASSERT_FALSE(result.has_value());
  // Only the error kind is pinned, since the message depends on the filesystem.
  EXPECT_EQ(result.error().kind, ProvisionerError::Kind::Io) << result.error().display();
}

TEST_F(ProviderValidation, AUrlWithoutItsSchemeIsRefusedBeforeTheKeyIsSent) {
  server_.on("/v1/models", reply(200, kListing));
  server_.on("/openai/deployments", reply(200, kListing));
  // host:port with no scheme. The next case uses a named host instead of the numeric one.
  const std::string address = fmt::format("127.0.0.1:{}", server_.port());
  const std::string refused = "URL must start with https:// or http://; nothing was sent";
  struct Case {
    LlmProviderInput llm;
    std::string outcome;
  };
  // Each outcome quotes the URL as built, still without a scheme, followed by the refusal text.
  const std::vector<Case> cases{
      {provider("open-ai", {{"base_url", address + "/v1"}, {"model", "gpt-4o"}}, {{"api_key", "sk-clear"}}),
       fmt::format("failed: OpenAI validation failed against {}/v1/models: {}", address, refused)},
      {provider("open-ai-compatible", {{"base_url", fmt::format("localhost:{}/v1", server_.port())}},
                {{"api_key", "sk-clear"}}),
       fmt::format("failed: OpenAI-compatible provider validation failed against localhost:{}/v1/models: {}",
                   server_.port(), refused)},
      {provider("google", {{"base_url", address + "/v1"}, {"model", "gemini-pro"}}, {{"api_key", "sk-clear"}}),
       fmt::format("failed: Google validation failed against {}/v1/models: {}", address, refused)},
      {provider("azure-open-ai", {{"endpoint", address}, {"deployment", "chat-deploy"}, {"api_version", "1"}},
                {{"api_key", "sk-clear"}}),
       fmt::format("failed: Azure OpenAI validation failed against {}/openai/deployments?api-version=1: {}", address,
                   refused)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.llm.kind);
    EXPECT_EQ(outcome(run(c.llm)), c.outcome);
    // A report is still written, with a null HTTP status.
    const json::Json r = report();
    EXPECT_TRUE(r["http_status"].is_null());
    EXPECT_EQ(r["success"], false);
  }
  // Nothing reached the server, so the key was never sent.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ProviderValidation, TheListingIsComparedAsReceivedEvenWhereItHoldsTheKey) {
  // The key's text inside the ids being compared, and in a body that is shown.
  server_.on("/v1/models", reply(200, R"({"data": [{"id": "sk-model-large"}, {"id": "4o"}]})"));
  server_.on("/openai/deployments", reply(200, R"({"data": [{"id": "az-key-deploy"}]})"));
  server_.on("/denied/models", reply(403, "key sk-model refused"));
  struct Case {
    LlmProviderInput llm;
    std::string outcome;
  };
  // Redaction must not touch what is compared. "sk-model-large" contains the key "sk-model", "4o"
  // is its own key, and "az-key-deploy" contains "az-key". Each must still match.
  const std::vector<Case> cases{
      {provider("open-ai", {{"base_url", url("/v1")}, {"model", "sk-model-large"}}, {{"api_key", "sk-model"}}),
       "completed"},
      {provider("open-ai-compatible", {{"base_url", url("/v1")}, {"model", "4o"}}, {{"api_key", "4o"}}), "completed"},
      {provider("azure-open-ai", {{"endpoint", url("")}, {"deployment", "az-key-deploy"}, {"api_version", "1"}},
                {{"api_key", "az-key"}}),
       "completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.llm.kind);
    EXPECT_EQ(outcome(run(c.llm)), c.outcome);
    EXPECT_EQ(report()["matched_model"], true);
  }

  // What is shown of a body is still redacted.
  const auto denied = run(provider("open-ai", {{"base_url", url("/denied")}}, {{"api_key", "sk-model"}}));
  ASSERT_FALSE(denied.has_value());
  // Only the shown excerpt is redacted: "sk-model" in the 403 body becomes <redacted>.
  EXPECT_EQ(report()["detail"], "OpenAI endpoint returned HTTP 403. Body excerpt: key <redacted> refused");
}

TEST_F(ProviderValidation, HostileNestingInTheListingIsAJsonErrorNotACrash) {
  // The largest body the client takes, all "[": unlimited nesting would cost
  // the service gigabytes.
  server_.on("/v1/models", reply(200, std::string(kHttpMaxBodyBytes, '[')));

  // The body fills kHttpMaxBodyBytes, so it is taken in full and reaches the parser.
  const auto result = run(provider("open-ai", {{"base_url", url("/v1")}, {"model", "gpt-4o"}}, {{"api_key", "sk"}}));

  // The parser stops at depth 128 instead of building the nested arrays.
  EXPECT_EQ(outcome(result), "failed: JSON error: parse error: nesting deeper than 128 levels");
  EXPECT_FALSE(std::filesystem::exists(report_path()));
  // The reading is in KiB and is printed in MiB.
  const auto peak = test::peak_resident_kib();
  std::cout << "peak resident memory of the test process: " << peak / 1024 << " MiB\n";
  // The body passes through the helper's answer as base64 and is held a few
  // times over (more under AddressSanitizer, which keeps freed memory for a
  // while), never anything like a tree per bracket.
  EXPECT_GT(peak, 0);
  // 1024 * 1024 KiB is 1 GiB, the ceiling for the whole test process.
  EXPECT_LT(peak, 1024 * 1024);
}

TEST_F(ProviderValidation, AHelperThatGivesNoAnswerFailsTheStepWithoutAReport) {
  server_.on("/v1/models", reply(200, kListing));
  const std::filesystem::path helper = dir_ / "broken-helper";
  // A shell script that exits with status 3 and writes nothing.
  test::write_file(helper, "#!/bin/sh\nexit 3\n");
  // Adds owner read, write and execute so the script can be run.
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  // kLiveCheckBinVariable names the helper binary, so the check runs the script.
  test::ScopedEnv use(std::string(kLiveCheckBinVariable), helper.string());

  const auto result = run(provider("open-ai", {{"base_url", url("/v1")}, {"model", "gpt-4o"}}, {{"api_key", "sk"}}));

  // The helper's exit code is carried into the outcome.
  EXPECT_EQ(outcome(result), "failed: OpenAI validation could not run: live check helper failed: exit code 3");
  EXPECT_FALSE(std::filesystem::exists(report_path()));
  // The request is the helper's to make, so a helper that exits at once means the server sees
  // nothing.
  EXPECT_TRUE(server_.requests().empty());
}

TEST(ResponseArrayContainsField, LooksForAStringIdInTheDataArray) {
  const std::string missing = "Test validation response did not contain a JSON 'data' array";
  struct Case {
    std::string body;
    std::string expected;
    std::string result;  // "true", "false", a message, or "json" for a parse error
  };
  // Only a string "id" inside an object element counts, so numbers, bare strings, other fields and
  // array ids never match. An empty array gives false even for an empty expected id. "data" must
  // be an array in a top-level object, or the message is returned. Unparsable or empty text is a
  // Json error.
  const std::vector<Case> cases{
      {R"({"data": [{"id": "a"}, {"id": "b"}]})", "b", "true"},
      {R"({"data": [{"id": "a"}]})", "b", "false"},
      {R"({"data": [{"id": 5}, "b", {"name": "b"}, {"id": ["b"]}]})", "b", "false"},
      {R"({"data": []})", "", "false"},
      {R"({"data": {"id": "b"}})", "b", missing},
      {R"({"items": []})", "b", missing},
      {R"(["data"])", "b", missing},
      {"null", "b", missing},
      {"{\"data\": [", "b", "json"},
      {"", "b", "json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // "Test" is the label that begins the missing-array message.
    const auto found = response_array_contains_field(c.body, c.expected, "Test");
    if (found) {
      EXPECT_EQ(*found ? "true" : "false", c.result);
    } else if (c.result == "json") {
      EXPECT_EQ(found.error().kind, ProvisionerError::Kind::Json);
    } else {
      EXPECT_EQ(found.error(), ProvisionerError::message(c.result));
    }
  }
}

}  // namespace
}  // namespace tovi::provisioner
