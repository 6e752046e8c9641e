// Handing the draft to Hermes: the values gathered from the gateways, the
// ordered `config set` calls the fake runtime binary receives, and where the
// step stops.

#include <gtest/gtest.h>

#include <filesystem>

#include "provisioner/runtime/managed_config.hpp"
#include "provisioner/runtime/runtime.hpp"
#include "runtime_fixture.hpp"
#include "sample_input.hpp"
#include "support/fake_hermes.hpp"
#include "support/temp_dir.hpp"

namespace tovi::provisioner {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

using testing::gateway;

// Every supported platform once (Telegram twice), and a disabled gateway of a
// kind the runtime cannot activate.
std::vector<GatewayInput> draft_gateways() {
  // tg1 and tg2 differ in chat ids and users but share one bot token once ' tg-token ' is trimmed,
  // so gathering merges them without a conflict. The disabled slack gateway must be ignored rather
  // than block the step.
  return {
      gateway("tg1", "telegram", {{"chat_id", "200"}, {"allowed_users", "bob, alice"}}, {{"bot_token", "tg-token"}}),
      gateway("tg2", "telegram", {{"chat_id", " 100"}, {"allowed_users", "alice"}}, {{"bot_token", " tg-token "}}),
      gateway("dc", "discord", {{"channel_id", "555"}, {"allowed_users", "dave\ncarol"}}, {{"bot_token", "dc-token"}}),
      gateway("mail", "email",
              {{"sender_email", "pi@example.test"},
               {"imap_host", "imap.example.test"},
               {"imap_port", "993"},
               {"smtp_host", "smtp.example.test"},
               {"smtp_port", "587"}},
              {{"smtp_password", "mail-pass"}}),
      gateway("hook", "webhook", {{"route_name", "orders"}, {"deliver", "discord"}}, {{"secret", "whsec"}}),
      gateway("old", "slack", {{"channel", "x"}}, {}, false),
  };
}

// A fixed device name and timezone let every case share kBaseEntries; only the provider varies.
ProvisioningInput draft(LlmProviderInput provider) {
  ProvisioningInput input;
  input.device_name = "pi";
  input.timezone = "Europe/Berlin";
  input.gateways = draft_gateways();
  input.llm_provider = std::move(provider);
  return input;
}

// The smallest OpenAI provider: it yields three provider keys, and only OPENAI_API_KEY among the
// provider env values.
LlmProviderInput openai_provider() {
  return {.kind = "open-ai", .settings = {{"model", "gpt-4o"}}, .secrets = {{"api_key", "sk-open"}}};
}

class ManagedConfigStep : public ::testing::Test {
 protected:
  // Members are built in declaration order. cli_group_ reads group_ and hermes_ reads
  // provisioner_, so those fields must stay declared in this order. The CLI group variable is
  // unset when the host has no usable group.
  ManagedConfigStep()
      : provisioner_(testing::provisioner_under(dir_.path())),
        hermes_(provisioner_.paths.runtime_local_bin_dir()),
        group_(testing::usable_group_name()),
        cli_group_(kCliGroupVariable.data(), group_.empty() ? std::nullopt : std::optional(group_)) {
    // Like the real tool, environment keys land in HERMES_HOME/.env, created private.
    hermes_.program().script("config", R"(
      case "$3" in [A-Z]*)
        mkdir -p "$HERMES_HOME"; printf '%s=%s\n' "$3" "$4" >> "$HERMES_HOME/.env"; chmod 600 "$HERMES_HOME/.env";;
      esac)");
  }

  OperationResult run(const ProvisioningInput& input) { return materialize_managed_runtime_config(provisioner_, input); }
  // Returns the displayed error, or an empty string after recording a failure when the step
  // unexpectedly succeeds.
  std::string failure(const ProvisioningInput& input) {
    const auto result = run(input);
    EXPECT_FALSE(result.has_value());
    return result ? std::string() : result.error().display();
  }
  std::string bin() const { return hermes_.path().string(); }

  test::TempDir dir_;
  Provisioner provisioner_;
  test::FakeHermesBinary hermes_;
  std::string group_;
  testing::ScopedEnv cli_group_;
};

// Nine config keys are set first on every run, in this order. Chat ids from both Telegram gateways
// are merged and sorted, with ' 100' trimmed. The webhook listener is enabled because an enabled
// webhook gateway exists. model.api_mode starts empty, and the google and azure cases set it again
// among their provider keys.
const Pairs kBaseEntries{
    {"timezone", "Europe/Berlin"},
    {"telegram.allowed_chats", "100,200"},
    {"discord.allowed_channels", "555"},
    {"platforms.webhook.enabled", "true"},
    {"platforms.webhook.extra.host", "0.0.0.0"},
    {"platforms.webhook.extra.port", "8644"},
    {"model.api_mode", ""},
    {"auxiliary.title_generation.provider", "auto"},
    {"auxiliary.title_generation.model", ""},
};

// Gateway env keys follow the provider keys. Allowed users are merged, deduplicated and sorted:
// 'bob, alice' plus 'alice' gives alice,bob, and 'dave\ncarol' gives carol,dave. Tokens and the
// email settings come after them.
const Pairs kGatewayEnvEntries{
    {"TELEGRAM_ALLOWED_USERS", "alice,bob"},
    {"DISCORD_ALLOWED_USERS", "carol,dave"},
    {"TELEGRAM_BOT_TOKEN", "tg-token"},
    {"DISCORD_BOT_TOKEN", "dc-token"},
    {"EMAIL_ADDRESS", "pi@example.test"},
    {"EMAIL_PASSWORD", "mail-pass"},
    {"EMAIL_IMAP_HOST", "imap.example.test"},
    {"EMAIL_IMAP_PORT", "993"},
    {"EMAIL_SMTP_HOST", "smtp.example.test"},
    {"EMAIL_SMTP_PORT", "587"},
};

// All nine provider env keys are set last on every run, and values the provider does not use are
// written as empty text. With OpenAI that makes 12 + 10 + 9 = 31 calls.
const std::vector<std::string> kProviderEnvKeys{
    "OPENAI_API_KEY",       "OLLAMA_API_KEY",      "AZURE_OPENAI_API_KEY", "AZURE_OPENAI_API_VERSION",
    "AZURE_OPENAI_DEPLOYMENT", "AZURE_OPENAI_ENDPOINT", "GOOGLE_API_KEY",      "OPENAI_BASE_URL",
    "CUSTOM_BASE_URL"};

// Each case expects the exact ordered list of config sets: base keys, provider keys, gateway env
// keys, then provider env keys. It also checks that no other command ran.
TEST_F(ManagedConfigStep, AppliesEveryKeyInOrderForEachProviderKind) {
  struct Case {
    std::string name;
    LlmProviderInput provider;
    Pairs provider_entries;
    // Values of kProviderEnvKeys, in that order.
    std::vector<std::string> provider_env;
  };
  // The cases pin per-kind rules. Ollama prefers default over model, while open-ai prefers model
  // over default. For azure, the trimmed deployment becomes both model.default and
  // AZURE_OPENAI_DEPLOYMENT. A blank model falls back to default (google), and URLs lose
  // surrounding spaces and a trailing slash. Ollama's api_key reaches OLLAMA_API_KEY only when
  // provider trims to ollama-cloud. open-ai-compatible reuses OPENAI_API_KEY, and google and azure
  // also set model.api_mode.
  const std::vector<Case> cases{
      {"ollama",
       {.kind = "ollama",
        .settings = {{"base_url", " http://127.0.0.1:11434/v1/ "}, {"default", "llama3"}, {"model", "other"},
                     {"provider", "ollama"}},
        .secrets = {{"api_key", "ol-key"}}},
       {{"model.provider", "custom"}, {"model.default", "llama3"}, {"model.base_url", "http://127.0.0.1:11434/v1"}},
       {"", "", "", "", "", "", "", "", ""}},
      {"ollama cloud",
       {.kind = "ollama",
        .settings = {{"base_url", "https://ollama.example.test/v1"}, {"model", "gpt-oss"}, {"provider", " ollama-cloud "}},
        .secrets = {{"api_key", " ol-key "}}},
       {{"model.provider", "custom"}, {"model.default", "gpt-oss"}, {"model.base_url", "https://ollama.example.test/v1"}},
       {"", "ol-key", "", "", "", "", "", "", ""}},
      {"open-ai",
       {.kind = "open-ai", .settings = {{"model", "gpt-4o"}, {"default", "gpt-4"}}, .secrets = {{"api_key", "sk-open"}}},
       {{"model.provider", "openai"}, {"model.default", "gpt-4o"}, {"model.base_url", "https://api.openai.com/v1"}},
       {"sk-open", "", "", "", "", "", "", "", ""}},
      {"open-ai-compatible",
       {.kind = "open-ai-compatible",
        .settings = {{"base_url", "http://127.0.0.1:8000/v1"}, {"default", "qwen"}},
        .secrets = {{"api_key", "compat-key"}}},
       {{"model.provider", "custom"}, {"model.default", "qwen"}, {"model.base_url", "http://127.0.0.1:8000/v1"}},
       {"compat-key", "", "", "", "", "", "", "", ""}},
      {"google",
       {.kind = "google", .settings = {{"model", " "}, {"default", "gemini-1.5-pro"}}, .secrets = {{"api_key", "g-key"}}},
       {{"model.provider", "google"},
        {"model.default", "gemini-1.5-pro"},
        {"model.base_url", "https://generativelanguage.googleapis.com/v1beta"},
        {"model.api_mode", "google"}},
       {"", "", "", "", "", "", "g-key", "", ""}},
      {"azure-open-ai",
       {.kind = "azure-open-ai",
        .settings = {{"endpoint", "https://example.openai.azure.com/"},
                     {"deployment", " gpt4-prod "},
                     {"api_version", "2024-02-01"},
                     {"model", "gpt-4"}},
        .secrets = {{"api_key", "az-key"}}},
       {{"model.provider", "azure-open-ai"},
        {"model.default", "gpt4-prod"},
        {"model.base_url", "https://example.openai.azure.com"},
        {"model.api_mode", "azure-open-ai"}},
       {"", "", "az-key", "2024-02-01", "gpt4-prod", "https://example.openai.azure.com", "", "", ""}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case reads its calls through hermes, not the fixture's hermes_, because only the program
    // file is copied into the runtime tree.
    test::FakeHermesBinary hermes(dir_ / c.name);
    // Each case gets a fresh recording binary in the runtime tree.
    fs::copy_file(hermes.path(), hermes_.path(), fs::copy_options::overwrite_existing);
    const auto result = run(draft(c.provider));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_TRUE(result->is_completed());

    Pairs expected = kBaseEntries;
    expected.insert(expected.end(), c.provider_entries.begin(), c.provider_entries.end());
    expected.insert(expected.end(), kGatewayEnvEntries.begin(), kGatewayEnvEntries.end());
    // kProviderEnvKeys and provider_env are parallel: the i-th value is the expected value of the
    // i-th key.
    for (std::size_t i = 0; i < kProviderEnvKeys.size(); ++i) expected.emplace_back(kProviderEnvKeys[i], c.provider_env[i]);
    EXPECT_EQ(hermes.config_sets(), expected);
    // Equal counts show that config set was the only command run.
    EXPECT_EQ(hermes.calls().size(), expected.size());
  }
}

TEST_F(ManagedConfigStep, WritesTheRoutesAndOpensEnvToTheCliGroupLast) {
  // The last part hands .env to the CLI group, so there is nothing to check without one.
  if (group_.empty()) GTEST_SKIP() << "no group to hand files to";
  const auto result = run(draft(openai_provider()));
  ASSERT_TRUE(result.has_value()) << result.error().display();

  // The very first call already runs with HERMES_HOME set to the runtime data dir, which is where
  // the fixture's script appends env keys.
  EXPECT_EQ(hermes_.call_environment(0).at("HERMES_HOME"), provisioner_.paths.runtime_data_dir.string());
  // The webhook gateway's route name ends up in the subscriptions file.
  EXPECT_TRUE(test::read_file(provisioner_.paths.runtime_webhook_subscriptions_path()).contains("\"orders\""));
  const fs::path env = provisioner_.paths.runtime_env_path();
  EXPECT_TRUE(test::read_file(env).contains("TELEGRAM_BOT_TOKEN=tg-token\n"));
  // The script created .env at 0600, so mode 0640 with the CLI group's id shows the group hand-off
  // ran after the env keys were written.
  EXPECT_EQ(test::file_mode(env), 0640u);
  EXPECT_EQ(testing::group_of(env), *lookup_group_id(group_).value());
}

// Enabled kinds without wiring give a blocked outcome, not an error. The kinds are deduplicated
// and sorted ([matrix, slack] from slack, matrix, slack), and each kind gets its own sentence in
// the message.
TEST_F(ManagedConfigStep, UnsupportedEnabledKindsBlockBeforeAnythingRuns) {
  auto input = draft(openai_provider());
  input.gateways.push_back(gateway("s1", "slack", {}));
  input.gateways.push_back(gateway("m1", "matrix", {}));
  input.gateways.push_back(gateway("s2", "slack", {}));
  fs::remove(hermes_.path());  // blocking does not even look for the binary

  const auto result = run(input);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result,
            OperationOutcome::blocked(
                "Managed runtime gateway materialization is currently wired for Telegram, Discord, Email, and "
                "Webhook only. The enabled gateway kinds [matrix, slack] can be validated, but they cannot yet be "
                "activated through the on-device Hermes gateway. Gateway kind 'matrix' still needs additional "
                "managed-runtime wiring beyond the current Telegram, Discord, Email, and Webhook path. Gateway kind "
                "'slack' still needs additional managed-runtime wiring beyond the current Telegram, Discord, Email, "
                "and Webhook path. Reconfigure the draft to use Telegram, Discord, Email, or Webhook, or wait for a "
                "later Phase 3 slice."));
  EXPECT_TRUE(hermes_.calls().empty());
}

TEST_F(ManagedConfigStep, RefusalsComeBeforeTheFirstCommand) {
  struct Case {
    std::string name;
    ProvisioningInput input;
    std::string error;
  };
  auto no_provider = draft(openai_provider());
  no_provider.llm_provider.reset();
  auto two_tokens = draft(openai_provider());
  // gateways[1] is tg2, so its token now differs from tg1's.
  two_tokens.gateways[1].secrets["bot_token"] = "other-token";
  auto two_smtp_ports = draft(openai_provider());
  // mail2's sender matches the first inbox and it sets no hosts, so only its smtp port (465
  // against 587) conflicts.
  two_smtp_ports.gateways.push_back(gateway("mail2", "email", {{"sender", "pi@example.test"}, {"smtp_port", "465"}}));
  auto unknown_kind = draft({.kind = "anthropic", .settings = {{"model", "claude"}}, .secrets = {}});
  // ' / ' counts as empty: trimming the spaces and the trailing slash leaves nothing.
  auto no_base_url = draft({.kind = "ollama", .settings = {{"model", "llama3"}, {"base_url", " / "}}, .secrets = {}});
  // The endpoint alone is not enough for azure; the deployment setting is required.
  auto no_deployment =
      draft({.kind = "azure-open-ai", .settings = {{"endpoint", "https://x.test"}}, .secrets = {}});
  const std::vector<Case> cases{
      {"no provider", no_provider,
       "Cannot materialize the managed runtime config before an LLM provider is staged."},
      {"different bot tokens", two_tokens,
       "Managed runtime materialization currently supports at most one unique bot_token secret per gateway "
       "platform."},
      {"different smtp ports", two_smtp_ports,
       "Managed runtime materialization currently supports at most one unique smtp_port setting per gateway "
       "platform."},
      {"unknown provider", unknown_kind,
       "Managed runtime materialization is currently wired for ollama, open-ai, azure-open-ai, google, and "
       "open-ai-compatible providers. 'anthropic' is not supported yet."},
      {"ollama without base_url", no_base_url, "ollama runtime materialization requires a non-empty base_url setting"},
      {"azure without deployment", no_deployment,
       "azure-open-ai runtime materialization requires a non-empty deployment setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.input), c.error);
  }
  // No refusal reached the binary: every check runs before the first config set.
  EXPECT_TRUE(hermes_.calls().empty());

  // With the binary gone, an otherwise valid draft is refused before any command runs.
  fs::remove(hermes_.path());
  EXPECT_EQ(failure(draft(openai_provider())),
            "Cannot materialize the managed Hermes runtime config before the runtime binary exists.");
}

TEST_F(ManagedConfigStep, AFailingConfigSetStopsTheSequence) {
  // The third call sets discord.allowed_channels.
  hermes_.program().on_call("config", 3, 1, "", "boom");
  // A failing config key shows its real value in the command line of the message, followed by the
  // exit code and stderr.
  EXPECT_EQ(failure(draft(openai_provider())),
            "Hermes managed config key 'discord.allowed_channels' command failed: " + bin() +
                " config set discord.allowed_channels 555 (exit code 1): boom");
  // The sequence stops at the failed call: nothing after discord.allowed_channels was set.
  EXPECT_EQ(hermes_.config_sets(),
            (Pairs{{"timezone", "Europe/Berlin"}, {"telegram.allowed_chats", "100,200"},
                   {"discord.allowed_channels", "555"}}));
  // The webhook subscriptions file is written only after all the keys, so a failed set leaves no
  // file.
  EXPECT_FALSE(fs::exists(provisioner_.paths.runtime_webhook_subscriptions_path()));
}

TEST_F(ManagedConfigStep, AFailingEnvSetShowsNoValue) {
  // 12 configuration keys for OpenAI, then TELEGRAM_ALLOWED_USERS,
  // DISCORD_ALLOWED_USERS and TELEGRAM_BOT_TOKEN.
  hermes_.program().on_call("config", 15, 2);
  const std::string message = failure(draft(openai_provider()));
  // Env key values show as <redacted> in the message, and with no stderr the message ends at the
  // exit code.
  EXPECT_EQ(message, "Hermes managed env key 'TELEGRAM_BOT_TOKEN' command failed: " + bin() +
                         " config set TELEGRAM_BOT_TOKEN <redacted> (exit code 2)");
  const auto sets = hermes_.config_sets();
  ASSERT_EQ(sets.size(), 15u);
  // The command itself still got the real value.
  EXPECT_EQ(sets.back(), (std::pair<std::string, std::string>{"TELEGRAM_BOT_TOKEN", "tg-token"}));

  // Empty values are hidden the same way.
  test::FakeHermesBinary hermes(dir_ / "second");
  fs::copy_file(hermes.path(), hermes_.path(), fs::copy_options::overwrite_existing);
  // Call 30 is 12 config keys + 10 gateway env keys + the eighth provider env key,
  // OPENAI_BASE_URL, whose value is empty for OpenAI.
  hermes.program().on_call("config", 30, 1, "", "no such key");
  EXPECT_EQ(failure(draft(openai_provider())), "Hermes managed env key 'OPENAI_BASE_URL' command failed: " + bin() +
                                                   " config set OPENAI_BASE_URL <redacted> (exit code 1): no such key");
}

TEST_F(ManagedConfigStep, InvalidRoutesFailAfterTheKeysAndLeaveTheOldFile) {
  auto input = draft(openai_provider());
  // gateways[4] is the webhook gateway; an uppercase first letter breaks the route name rule.
  input.gateways[4].settings["route_name"] = "Orders";
  const fs::path file = provisioner_.paths.runtime_webhook_subscriptions_path();
  test::write_file(file, "previous");
  EXPECT_EQ(failure(input),
            "webhook route_name must start with a lowercase letter or digit and then use only lowercase letters, "
            "digits, '-' or '_'");
  // All 31 keys were set before the routes were checked, and the old file kept its content, so the
  // route file is replaced only once the routes are valid.
  EXPECT_EQ(hermes_.config_sets().size(), 12u + 19u);
  EXPECT_EQ(test::read_file(file), "previous");
}

// from_input merges enabled gateways per platform. Chat ids, channel ids and allowed users become
// sorted comma lists. Tokens, the inbox, the password and the hosts and ports must agree after
// trimming.
TEST(ManagedGatewaySettings, GathersOneValuePerPlatform) {
  const auto settings = ManagedGatewayRuntimeSettings::from_input(draft_gateways());
  ASSERT_TRUE(settings.has_value()) << settings.error().display();
  EXPECT_EQ(*settings, (ManagedGatewayRuntimeSettings{.telegram_chat_ids = "100,200",
                                                      .telegram_allowed_users = "alice,bob",
                                                      .telegram_bot_token = "tg-token",
                                                      .discord_channel_ids = "555",
                                                      .discord_allowed_users = "carol,dave",
                                                      .discord_bot_token = "dc-token",
                                                      .email_address = "pi@example.test",
                                                      .email_password = "mail-pass",
                                                      .imap_host = "imap.example.test",
                                                      .imap_port = "993",
                                                      .smtp_host = "smtp.example.test",
                                                      .smtp_port = "587"}));

  // Nothing enabled: empty lists and absent values, written later as empty texts.
  auto disabled = draft_gateways();
  for (auto& g : disabled) g.enabled = false;
  // With every gateway disabled, the result equals a default-constructed settings value.
  EXPECT_EQ(ManagedGatewayRuntimeSettings::from_input(disabled), ManagedGatewayRuntimeSettings{});
}

TEST(ManagedGatewaySettings, ConflictsAcrossGatewaysOfOnePlatform) {
  const std::string at_most = "Managed runtime materialization currently supports at most one unique ";
  struct Case {
    std::string name;
    std::vector<GatewayInput> extra;
    std::string error;  // empty: accepted
  };
  // Extra gateways are appended to the full draft, and an empty error means from_input must
  // succeed. In 'two conflicts', mail2 comes first in the list yet the discord token is reported,
  // so tokens are checked before email ports.
  const std::vector<Case> cases{
      {"same chat id again", {gateway("tg3", "telegram", {{"chat_id", "100"}}, {{"bot_token", "tg-token"}})}, ""},
      {"other telegram token", {gateway("tg3", "telegram", {}, {{"bot_token", "x"}})},
       at_most + "bot_token secret per gateway platform."},
      {"disabled gateway with other token", {gateway("tg3", "telegram", {}, {{"bot_token", "x"}}, false)}, ""},
      {"other discord token", {gateway("dc2", "discord", {}, {{"bot_token", "x"}})},
       at_most + "bot_token secret per gateway platform."},
      {"other inbox", {gateway("mail2", "email", {{"sender_email", "other@example.test"}})},
       at_most + "email inbox address per gateway platform."},
      {"inbox without usable address", {gateway("mail2", "email", {{"sender_email", " "}, {"sender", "x@y"}})}, ""},
      {"other password", {gateway("mail2", "email", {}, {{"smtp_password", "x"}})},
       at_most + "smtp_password secret per gateway platform."},
      {"other imap host", {gateway("mail2", "email", {{"imap_host", "x"}})}, at_most + "imap_host setting per gateway platform."},
      {"other imap port", {gateway("mail2", "email", {{"imap_port", "143"}})}, at_most + "imap_port setting per gateway platform."},
      {"other smtp host", {gateway("mail2", "email", {{"smtp_host", "x"}})}, at_most + "smtp_host setting per gateway platform."},
      // The first conflict in gathering order is the one reported.
      {"two conflicts",
       {gateway("mail2", "email", {{"smtp_port", "25"}}), gateway("dc2", "discord", {}, {{"bot_token", "x"}})},
       at_most + "bot_token secret per gateway platform."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gateways = draft_gateways();
    gateways.insert(gateways.end(), c.extra.begin(), c.extra.end());
    const auto settings = ManagedGatewayRuntimeSettings::from_input(gateways);
    if (c.error.empty()) {
      EXPECT_TRUE(settings.has_value()) << settings.error().display();
    } else {
      ASSERT_FALSE(settings.has_value());
      EXPECT_EQ(settings.error().display(), c.error);
    }
  }
}

// With no gateways, no timezone and an empty settings value, all 12 config entries still appear:
// the 9 base entries and 3 OpenAI keys.
TEST(ManagedRuntimeEntries, AbsentValuesAreWrittenEmpty) {
  ProvisioningInput input;
  input.llm_provider = openai_provider();
  const auto entries = managed_runtime_config_entries(input, *input.llm_provider, ManagedGatewayRuntimeSettings{});
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 12u);
  EXPECT_EQ((*entries)[0], (ManagedRuntimeEntry{"timezone", ""}));
  EXPECT_EQ((*entries)[1], (ManagedRuntimeEntry{"telegram.allowed_chats", ""}));
  // No webhook gateway: the listener is off but still configured.
  EXPECT_EQ((*entries)[3], (ManagedRuntimeEntry{"platforms.webhook.enabled", "false"}));
  EXPECT_EQ((*entries)[4], (ManagedRuntimeEntry{"platforms.webhook.extra.host", "0.0.0.0"}));
  EXPECT_EQ((*entries)[5], (ManagedRuntimeEntry{"platforms.webhook.extra.port", "8644"}));
  // The timezone goes over as stored.
  input.timezone = " UTC ";
  EXPECT_EQ(managed_runtime_config_entries(input, *input.llm_provider, {})->front().value, " UTC ");

  // Even with nothing given, all 19 secret entries are present (10 gateway env keys and 9 provider
  // env keys), and each is empty.
  const auto env = managed_runtime_secret_entries({}, {.kind = "open-ai", .settings = {}, .secrets = {}});
  ASSERT_EQ(env.size(), 19u);
  for (const auto& entry : env) EXPECT_EQ(entry.value, "") << entry.key;
}

}  // namespace
}  // namespace tovi::provisioner
