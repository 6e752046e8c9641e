/*
 * Test helpers that build provisioning drafts. gateway packs its arguments into a GatewayInput.
 * telegram_input returns a fixed draft whose bot token, chat id and model match the HTTP routes
 * and expected outputs used by the provisioner tests.
 */
#pragma once

#include <string>
#include <utility>

#include "provisioner/inputs.hpp"

namespace tovi::provisioner::testing {

// Secrets default to an empty map and enabled defaults to true. The strings and maps are moved
// into the returned GatewayInput.
inline GatewayInput gateway(std::string id, std::string kind, StringMap settings, StringMap secrets = {},
                            bool enabled = true) {
  return GatewayInput{.id = std::move(id),
                      .kind = std::move(kind),
                      .enabled = enabled,
                      .settings = std::move(settings),
                      .secrets = std::move(secrets)};
}

// One enabled Telegram gateway with a bot token and an OpenAI-compatible provider.
inline ProvisioningInput telegram_input() {
  ProvisioningInput input;
  input.device_name = "pi";
  input.gateways.push_back(GatewayInput{.id = "tg",
                                        .kind = "telegram",
                                        .enabled = true,
                                        .settings = {{"chat_id", "42"}},
                                        .secrets = {{"bot_token", "123:abc"}}});
  // The base_url is a local address that tests making real HTTP calls replace with their own
  // server's URL.
  input.llm_provider = LlmProviderInput{
      .kind = "open-ai-compatible",
      .settings = {{"model", "m1"}, {"base_url", "http://127.0.0.1:9/v1"}},
      .secrets = {}};
  return input;
}

}  // namespace tovi::provisioner::testing
