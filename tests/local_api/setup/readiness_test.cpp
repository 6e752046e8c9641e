/*
 * Table-driven checks of validate_install_bundle, which decides whether a staged draft and its
 * secrets may start setup orchestration. The small local Gateway and Provider structs have
 * defaulted fields, so a case states only what it varies. bundle() splits each struct into the
 * stored draft entry and the separate secrets map. Each case names one expected message: empty
 * means success, and anything else means a 400 with exactly that text. Because only the first
 * failure is reported, the table also fixes the order in which the rules run.
 */
#include <gtest/gtest.h>

#include "local_api/setup/readiness.hpp"

namespace {

using namespace tovi::api;

// Test-side shape of one gateway. Settings go into the draft and secrets into the secrets map
// under the id. The defaults make an enabled telegram gateway with nothing set, so {"x",
// GatewayKind::Discord} is a discord gateway without a single field.
struct Gateway {
  std::string id;
  GatewayKind kind = GatewayKind::Telegram;
  bool enabled = true;
  StringMap settings = {};
  StringMap secrets = {};
};

// Defaults to the ollama kind with no settings and no secrets; the secrets become the whole
// llm_provider secrets map of the bundle.
struct Provider {
  LlmProviderKind kind = LlmProviderKind::Ollama;
  StringMap settings = {};
  StringMap secrets = {};
};

// Gateway secrets go under the gateway's id only when it has any, like the store does.
SetupDraftBundle bundle(std::vector<Gateway> gateways, std::optional<Provider> provider) {
  SetupDraftBundle b;
  for (auto& g : gateways) {
    b.draft.gateways.push_back({.id = g.id, .kind = g.kind, .enabled = g.enabled, .settings = g.settings});
    // A gateway with an empty secrets map gets no entry at all. The "telegram without secrets
    // entry" case relies on this: a missing id must read like a missing key.
    if (!g.secrets.empty()) b.secrets.gateways[g.id] = g.secrets;
  }
  // With std::nullopt the draft has no llm_provider, which gives the "no provider" verdict.
  if (provider) {
    b.draft.llm_provider = LlmProviderDraftStored{.kind = provider->kind, .settings = provider->settings};
    b.secrets.llm_provider = provider->secrets;
  }
  return b;
}

// Minimal passing fixtures: each carries just the fields its kind is checked for, so a case can
// drop one and see which message comes up.
const Provider kOpenAi{LlmProviderKind::OpenAi, {{"model", "m"}}, {{"api_key", "k"}}};
const Gateway kTelegram{"tg", GatewayKind::Telegram, true, {{"chat_id", "1"}}, {{"bot_token", "t"}}};
const Gateway kDiscord{"dc", GatewayKind::Discord, true, {{"guild_id", "g"}, {"channel_id", "c"}}, {{"bot_token", "t"}}};
// The four mail server settings the email kind needs; email() adds the smtp_password secret, and
// callers add a sender key.
const StringMap kEmailSettings{{"imap_host", "i"}, {"imap_port", "993"}, {"smtp_host", "s"}, {"smtp_port", "465"}};

// The extra keys only add sender_email or sender here. email({}) therefore has every mail server
// setting and the password, and fails only on the sender rule.
Gateway email(StringMap extra) {
  StringMap settings = kEmailSettings;
  settings.merge(extra);
  return {"mail", GatewayKind::Email, true, settings, {{"smtp_password", "p"}}};
}

// insert_or_assign lets extra replace the default route_name "alerts", which the route_name cases
// depend on. The id defaults to "hook", so messages read "gateway hook ...".
Gateway webhook(StringMap extra, std::string id = "hook") {
  StringMap settings{{"route_name", "alerts"}};
  for (auto& [k, v] : extra) settings.insert_or_assign(k, v);
  return {std::move(id), GatewayKind::Webhook, true, settings, {{"secret", "s"}}};
}

// Returns a copy with enabled cleared. Per the table, a disabled gateway does not satisfy the
// at-least-one rule, does not serve as a delivery target, and is not checked at all.
Gateway disabled(Gateway g) {
  g.enabled = false;
  return g;
}

TEST(Readiness, BundlesAndTheirVerdicts) {
  struct Case {
    const char* name;
    SetupDraftBundle bundle;
    std::string error;  // empty: ready
  };
  // Together the cases fix these rules. Gateways are checked in list order, settings before
  // secrets, and the first failure wins. Every gateway's own checks run before webhook delivery
  // targets, which run before the provider's fields; for ollama, the "provider" value is checked
  // before base_url. Values are trimmed, so blank means absent, yet " true " and " discord " pass.
  // Comparisons are case-sensitive after trimming. A present "default" key is checked for ollama
  // instead of model, even when it is blank.
  const Case cases[] = {
      {"ready", bundle({kTelegram}, kOpenAi), ""},
      {"no gateways", bundle({}, kOpenAi), "enable at least one gateway before starting setup orchestration"},
      {"only a disabled gateway", bundle({disabled(kTelegram)}, kOpenAi),
       "enable at least one gateway before starting setup orchestration"},
      {"no provider", bundle({kTelegram}, std::nullopt),
       "an LLM provider must be configured before starting setup orchestration"},
      {"disabled gateways are not checked", bundle({kTelegram, disabled({"x", GatewayKind::Discord})}, kOpenAi), ""},

      {"telegram without chat_id", bundle({{"tg", GatewayKind::Telegram, true, {}, {{"bot_token", "t"}}}}, kOpenAi),
       "gateway tg requires setting 'chat_id'"},
      {"telegram blank chat_id", bundle({{"tg", GatewayKind::Telegram, true, {{"chat_id", "  "}}, {{"bot_token", "t"}}}}, kOpenAi),
       "gateway tg requires setting 'chat_id'"},
      {"telegram without secrets entry", bundle({{"tg", GatewayKind::Telegram, true, {{"chat_id", "1"}}}}, kOpenAi),
       "gateway tg requires secret 'bot_token'"},
      {"settings before secrets", bundle({{"tg", GatewayKind::Telegram, true, {}, {}}}, kOpenAi),
       "gateway tg requires setting 'chat_id'"},
      {"discord in order", bundle({{"dc", GatewayKind::Discord, true, {{"channel_id", "c"}}, {}}}, kOpenAi),
       "gateway dc requires setting 'guild_id'"},
      {"first failing gateway wins",
       bundle({kTelegram, {"dc", GatewayKind::Discord, true, {{"guild_id", "g"}}, {}}, {"zz", GatewayKind::Telegram}}, kOpenAi),
       "gateway dc requires setting 'channel_id'"},

      {"email with sender_email", bundle({email({{"sender_email", "a@b"}})}, kOpenAi), ""},
      {"email with legacy sender", bundle({email({{"sender", "a@b"}})}, kOpenAi), ""},
      {"email without sender", bundle({email({})}, kOpenAi),
       "gateway mail requires setting 'sender_email' or legacy setting 'sender'"},
      {"email blank sender_email beats sender", bundle({email({{"sender_email", " "}, {"sender", "a@b"}})}, kOpenAi),
       "gateway mail requires setting 'sender_email' or legacy setting 'sender'"},
      {"email without password",
       bundle({{"mail", GatewayKind::Email, true, kEmailSettings, {{"smtp_password", ""}}}}, kOpenAi),
       "gateway mail requires secret 'smtp_password'"},

      {"webhook plain", bundle({webhook({})}, kOpenAi), ""},
      {"webhook route with digits, '_' and '-'", bundle({webhook({{"route_name", " 9a_b-c "}})}, kOpenAi), ""},
      {"webhook without secret", bundle({{"hook", GatewayKind::Webhook, true, {{"route_name", "r"}}}}, kOpenAi),
       "gateway hook requires secret 'secret'"},
      {"webhook route capital", bundle({webhook({{"route_name", "Alerts"}})}, kOpenAi),
       "gateway hook setting 'route_name' must start with a lowercase letter or digit and then use only lowercase "
       "letters, digits, '-' or '_'"},
      {"webhook route leading hyphen", bundle({webhook({{"route_name", "-a"}})}, kOpenAi),
       "gateway hook setting 'route_name' must start with a lowercase letter or digit and then use only lowercase "
       "letters, digits, '-' or '_'"},
      {"webhook route with dot", bundle({webhook({{"route_name", "a.b"}})}, kOpenAi),
       "gateway hook setting 'route_name' must start with a lowercase letter or digit and then use only lowercase "
       "letters, digits, '-' or '_'"},
      {"webhook deliver capitalised", bundle({webhook({{"deliver", "Discord"}}), kDiscord}, kOpenAi),
       "gateway hook setting 'deliver' must be one of 'log', 'telegram', or 'discord'"},
      {"webhook deliver_only odd", bundle({webhook({{"deliver_only", "yes"}})}, kOpenAi),
       "gateway hook setting 'deliver_only' must be 'true' or 'false' when provided"},
      {"webhook deliver_only blank is false", bundle({webhook({{"deliver_only", " "}})}, kOpenAi), ""},
      {"webhook deliver_only to log", bundle({webhook({{"deliver_only", "true"}})}, kOpenAi),
       "gateway hook setting 'deliver_only' requires 'deliver' to be 'telegram' or 'discord', not 'log'"},
      {"webhook deliver_only to discord", bundle({webhook({{"deliver_only", " true "}, {"deliver", " discord "}}), kDiscord}, kOpenAi), ""},
      {"webhook deliver to telegram", bundle({webhook({{"deliver", "telegram"}}), kTelegram}, kOpenAi), ""},
      {"webhook deliver to a disabled telegram", bundle({webhook({{"deliver", "telegram"}}), disabled(kTelegram)}, kOpenAi),
       "gateway hook setting 'deliver' is 'telegram', but no enabled Telegram gateway is staged for cross-platform delivery"},
      {"webhook deliver to missing discord", bundle({webhook({{"deliver", "discord"}}), kTelegram}, kOpenAi),
       "gateway hook setting 'deliver' is 'discord', but no enabled Discord gateway is staged for cross-platform delivery"},
      // Every gateway's own checks come before cross-platform delivery.
      {"own checks first",
       bundle({webhook({{"deliver", "telegram"}}), {"tg", GatewayKind::Telegram, false}, {"mail", GatewayKind::Email}}, kOpenAi),
       "gateway mail requires setting 'imap_host'"},
      {"cross-platform before provider", bundle({webhook({{"deliver", "discord"}})}, Provider{LlmProviderKind::Google}),
       "gateway hook setting 'deliver' is 'discord', but no enabled Discord gateway is staged for cross-platform delivery"},

      {"open-ai without key", bundle({kTelegram}, Provider{LlmProviderKind::OpenAi, {{"model", "m"}}}),
       "llm provider requires secret 'api_key'"},
      {"google without model", bundle({kTelegram}, Provider{LlmProviderKind::Google, {}, {{"api_key", "k"}}}),
       "llm provider requires setting 'model'"},
      {"azure in order", bundle({kTelegram}, Provider{LlmProviderKind::AzureOpenAi, {{"endpoint", "e"}, {"api_version", "v"}}}),
       "llm provider requires setting 'deployment'"},
      {"azure ready",
       bundle({kTelegram}, Provider{LlmProviderKind::AzureOpenAi,
                                    {{"endpoint", "e"}, {"deployment", "d"}, {"api_version", "v"}}, {{"api_key", "k"}}}),
       ""},
      {"compatible without secrets", bundle({kTelegram}, Provider{LlmProviderKind::OpenAiCompatible, {{"base_url", "u"}, {"model", "m"}}}), ""},
      {"compatible without model", bundle({kTelegram}, Provider{LlmProviderKind::OpenAiCompatible, {{"base_url", "u"}}}),
       "llm provider requires setting 'model'"},
      {"ollama with model", bundle({kTelegram}, Provider{LlmProviderKind::Ollama, {{"base_url", "u"}, {"model", "m"}}}), ""},
      {"ollama with default", bundle({kTelegram}, Provider{LlmProviderKind::Ollama, {{"base_url", "u"}, {"default", "m"}}}), ""},
      {"ollama blank default beats model",
       bundle({kTelegram}, Provider{LlmProviderKind::Ollama, {{"base_url", "u"}, {"default", ""}, {"model", "m"}}}),
       "llm provider requires setting 'default'"},
      {"ollama without base_url", bundle({kTelegram}, Provider{LlmProviderKind::Ollama, {{"model", "m"}}}),
       "llm provider requires setting 'base_url'"},
      {"ollama odd provider first",
       bundle({kTelegram}, Provider{LlmProviderKind::Ollama, {{"provider", "Ollama"}}}),
       "llm provider setting 'provider' must be 'ollama' or 'ollama-cloud'"},
      {"ollama cloud without key",
       bundle({kTelegram}, Provider{LlmProviderKind::Ollama, {{"base_url", "u"}, {"model", "m"}, {"provider", "ollama-cloud"}}}),
       "llm provider requires secret 'api_key'"},
      {"ollama cloud with key",
       bundle({kTelegram}, Provider{LlmProviderKind::Ollama, {{"base_url", "u"}, {"model", "m"}, {"provider", " ollama-cloud "}},
                                    {{"api_key", "k"}}}),
       ""},
  };
  for (const auto& c : cases) {
    const auto result = validate_install_bundle(c.bundle);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the expectation fails, so result.error() is
      // read only from a result that actually holds an error.
      EXPECT_TRUE(result) << c.name << ": " << result.error().message;
    } else {
      // ASSERT ends the whole test here, so when an expected error does not occur, the remaining
      // cases do not run and error() is never read from a success.
      ASSERT_FALSE(result) << c.name;
      // Every readiness refusal uses status 400, whichever rule failed.
      EXPECT_EQ(result.error().status, 400) << c.name;
      EXPECT_EQ(result.error().message, c.error) << c.name;
    }
  }
}

}  // namespace
