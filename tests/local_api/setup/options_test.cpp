/*
 * Checks through a test server that the gateway and LLM provider option catalogues come back as
 * JSON arrays with a fixed order and exact text. The server is built with a setup token, but both
 * GETs go through the default client without write_headers("t"). The 200 answers therefore show
 * these catalogues need no session.
 */
#include <gtest/gtest.h>

#include "support/test_server.hpp"

namespace {

using namespace tovi::test;

TEST(Options, CatalogueIsFixedInOrderAndOpen) {
  TestServer server({.setup_token = "t"});
  auto client = server.client();
  auto gateways = client.get("/api/v1/options/gateways");
  EXPECT_EQ(gateways.status, 200);
  EXPECT_EQ(gateways.header("content-type"), "application/json");
  // Comparing the whole body fixes both the order of the array and the key order within each
  // entry: kind, then label, then description.
  EXPECT_EQ(gateways.body,
            R"([{"kind":"telegram","label":"Telegram","description":"Collect bot token, chat routing, and delivery defaults for Telegram notifications."},)"
            R"({"kind":"discord","label":"Discord","description":"Stage guild, channel, and bot configuration for Discord delivery."},)"
            R"({"kind":"email","label":"Email","description":"Stage an IMAP + SMTP mailbox so Hermes can poll inbound email and send replies."},)"
            R"({"kind":"webhook","label":"Webhook","description":"Stage an inbound signed webhook route with an optional event filter, prompt template, and reply delivery target."}])");

  auto providers = client.get("/api/v1/options/llm-providers");
  EXPECT_EQ(providers.status, 200);
  // The provider kinds are the hyphenated forms that the draft decoder also demands; a body naming
  // "openai" instead of "open-ai" is refused there with 422.
  EXPECT_EQ(providers.body,
            R"([{"kind":"ollama","label":"Ollama","description":"Connect to a local or remote Ollama host with model and timeout settings."},)"
            R"({"kind":"open-ai","label":"OpenAI","description":"Stage OpenAI API base settings, model choice, and secret key handling."},)"
            R"({"kind":"azure-open-ai","label":"Azure OpenAI","description":"Stage Azure endpoint, deployment, API version, and access key settings."},)"
            R"({"kind":"google","label":"Google","description":"Stage Google model selection and API credential handling."},)"
            R"({"kind":"open-ai-compatible","label":"OpenAI-Compatible","description":"Stage a custom compatible endpoint with model and optional auth token."}])");
}

}  // namespace
