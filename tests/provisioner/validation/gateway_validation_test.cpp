// The gateway validation step: one live check per enabled gateway in draft
// order, the first failure blocks the run, and every check made is recorded
// in gateway-validation.json without any secret.

#include "provisioner/validation/gateway_validation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "provisioner/provisioner.hpp"
#include "runtime/runtime_fixture.hpp"
#include "sample_input.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_http_server.hpp"
#include "support/smtp_test_servers.hpp"
#include "support/temp_dir.hpp"

namespace tovi::provisioner {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::ScriptedHttpServer;
using test::ScriptedReply;
using namespace std::chrono_literals;

// Passed as the draft fingerprint to every run; the all-passing test checks it is written back
// unchanged as draft_fingerprint.
constexpr std::uint64_t kFingerprint = 0xabcdef0123456789u;
// Default bot token for Telegram and Discord gateways; several tests search summaries and outcome
// messages for it to show it is always replaced by <redacted>.
constexpr std::string_view kToken = "4242:tele-SECRET-token";
// The exact message of the Blocked outcome when no gateway is enabled.
constexpr std::string_view kNoEnabled = "No enabled gateways are available for validation yet.";

using testing::gateway;

// Each builder fixes the gateway id (tg, dc, mail, hook) and defaults the secrets to a usable
// value, so a case can pass {} to drop the secret entirely.
GatewayInput telegram(StringMap settings, StringMap secrets = {{"bot_token", std::string(kToken)}}) {
  return gateway("tg", "telegram", std::move(settings), std::move(secrets));
}

GatewayInput discord(StringMap settings, StringMap secrets = {{"bot_token", std::string(kToken)}}) {
  return gateway("dc", "discord", std::move(settings), std::move(secrets));
}

GatewayInput email(StringMap settings, StringMap secrets = {{"smtp_password", "mail-SECRET-pw"}}) {
  return gateway("mail", "email", std::move(settings), std::move(secrets));
}

// A webhook's only secret key is "secret", so the builder takes its value alone; passing blanks
// exercises the blank-secret check.
GatewayInput webhook(StringMap settings, std::string secret = "hook-SECRET") {
  return gateway("hook", "webhook", std::move(settings), {{"secret", std::move(secret)}});
}

// Only status and body are set; other ScriptedReply fields keep their defaults, and one case sets
// cut_body afterwards.
ScriptedReply reply(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// One summary entry as the step writes it, keys in file order.
Json result_json(std::string_view id, std::string_view kind, std::string_view target, bool success,
                 std::optional<std::uint16_t> status, std::string_view detail) {
  Json j = Json::object();
  j["gateway_id"] = id;
  j["gateway_kind"] = kind;
  j["target"] = target;
  j["success"] = success;
  // or_null writes null for an empty status, which is what every check that sends no HTTP request
  // (webhook, email, input errors) must record.
  j["http_status"] = json::or_null(status);
  j["detail"] = detail;
  return j;
}

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  // Keys are collected in the order items() yields them, so tests can compare the written key
  // order against a fixed list.
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  return keys;
}

// The validation headers in the order they reached the server.
std::vector<std::pair<std::string, std::string>> validator_headers(const test::RecordedRequest& request) {
  std::vector<std::pair<std::string, std::string>> out;
  // Walks the recorded headers in arrival order and keeps only the three named ones, matched
  // case-insensitively. Other headers the client adds cannot break the comparison; for example
  // "User-Agent: x" is kept as {"user-agent", "x"}.
  for (const auto& [name, value] : request.headers) {
    for (const char* wanted : {"accept", "authorization", "user-agent"}) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == wanted) out.emplace_back(wanted, value);
    }
  }
  return out;
}

// An expected detail ending in ": " is a prefix: the rest is the JSON
// reader's or the HTTP client's own wording.
void expect_detail(const Json& entry, const std::string& expected) {
  const std::string detail = entry["detail"].get<std::string>();
  // For example, "telegram lookup returned invalid JSON: " ends in ": ", so any parser message
  // after it passes, while a "Validated ..." detail must match exactly.
  if (expected.ends_with(": ")) {
    EXPECT_TRUE(detail.starts_with(expected)) << detail;
  } else {
    EXPECT_EQ(detail, expected);
  }
}

// A loopback port nothing listens on any more.
std::uint16_t closed_port() {
  // The server stops when it leaves scope at return, so the port it held has nothing listening
  // when the caller later connects.
  ScriptedHttpServer gone;
  return gone.port();
}

class GatewayValidation : public ::testing::Test {
 protected:
  // Every test runs the step through this wrapper with the fixture's provisioner, fingerprint and
  // limits. A change to p.config between two runs applies to the next run.
  OperationResult run(const std::vector<GatewayInput>& gateways) {
    return validate_configured_gateways(p, gateways, kFingerprint, limits);
  }

  // Reads the file fresh on each call, so after a second run it shows only that run's summary.
  Json summary() const { return Json::parse(test::read_file(p.paths.gateway_validation_path)); }
  std::string summary_text() const { return test::read_file(p.paths.gateway_validation_path); }

  // Runs one gateway that must fail and returns its summary entry.
  Json run_failing(const GatewayInput& input) {
    // A failing check is a result of the draft, not an error: the step must succeed with a Blocked
    // outcome. Exactly one entry is expected, because the run stops at the first failure and this
    // input has only one gateway.
    const auto outcome = run({input});
    EXPECT_TRUE(outcome.has_value());
    const Json s = summary();
    EXPECT_EQ(s["success"], false);
    EXPECT_EQ(s["gateways"].size(), 1u);
    if (outcome) {
      EXPECT_EQ(outcome->kind, OperationOutcome::Kind::Blocked);
      // The blocked message must equal the failing entry's detail; wrapping it in Json lets the
      // string be compared with the stored value.
      EXPECT_EQ(Json(outcome->message), s["gateways"][0]["detail"]);
    }
    return s["gateways"][0];
  }

  test::TempDir dir;
  // Each test gets a provisioner rooted in its own temporary directory, so summaries from
  // different tests never meet.
  Provisioner p = testing::provisioner_under(dir.path());
  // Short timeouts bound how long the cases against closed ports and unresponsive servers can
  // take.
  GatewayValidationLimits limits{.http = {.timeout = 3000ms},
                                 .smtp = {.connect_timeout = 500ms, .io_timeout = 1000ms, .overall_timeout = 3000ms}};
};

TEST_F(GatewayValidation, NoEnabledGatewayBlocksAndKeepsTheEarlierSummary) {
  // Pre-written text that must survive: a run with nothing enabled blocks before writing any
  // summary.
  test::write_file(p.paths.gateway_validation_path, "earlier summary");
  // Two inputs reach the same message: no gateways at all, and gateways whose trailing false
  // disables them.
  for (const auto& gateways :
       {std::vector<GatewayInput>{}, std::vector<GatewayInput>{gateway("a", "telegram", {}, {}, false),
                                                              gateway("b", "webhook", {}, {}, false)}}) {
    const auto outcome = run(gateways);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(*outcome, OperationOutcome::blocked(std::string(kNoEnabled)));
  }
  EXPECT_EQ(summary_text(), "earlier summary");
}

TEST_F(GatewayValidation, AllPassingWritesTheWholeSummary) {
  const auto before = common::now_unix_seconds();
  // The disabled sms gateway sits between two webhooks and is skipped rather than failing as an
  // unknown kind, so exactly two entries are written.
  const auto outcome = run({webhook({{"route_name", "first"}}), gateway("off", "sms", {}, {}, false),
                            webhook({{"route_name", "second"}})});
  const auto after = common::now_unix_seconds();

  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(*outcome, OperationOutcome::completed());
  // The summary file is written with mode 0640.
  EXPECT_EQ(test::file_mode(p.paths.gateway_validation_path), 0640u);
  const Json s = summary();
  EXPECT_EQ(keys_of(s),
            (std::vector<std::string>{"version", "draft_fingerprint", "validated_at_unix", "success", "gateways"}));
  EXPECT_EQ(s["version"], 1);
  EXPECT_EQ(s["draft_fingerprint"].get<std::uint64_t>(), kFingerprint);
  // validated_at_unix is taken during the run, so it falls between the clock readings taken just
  // before and after it.
  EXPECT_GE(s["validated_at_unix"].get<std::uint64_t>(), before);
  EXPECT_LE(s["validated_at_unix"].get<std::uint64_t>(), after);
  EXPECT_EQ(s["success"], true);
  ASSERT_EQ(s["gateways"].size(), 2u);
  EXPECT_EQ(keys_of(s["gateways"][0]),
            (std::vector<std::string>{"gateway_id", "gateway_kind", "target", "success", "http_status", "detail"}));
  // A webhook check sends no HTTP request, so its status is null.
  EXPECT_TRUE(s["gateways"][0]["http_status"].is_null());
  EXPECT_EQ(s["gateways"][0]["target"], "POST /webhooks/first");
  EXPECT_EQ(s["gateways"][1]["target"], "POST /webhooks/second");
  // Pretty-printed with two spaces.
  EXPECT_EQ(summary_text().rfind("{\n  \"version\": 1,", 0), 0u) << summary_text();
  EXPECT_EQ(summary_text().find("hook-SECRET"), std::string::npos);
}

TEST_F(GatewayValidation, FirstFailureStopsBeforeTheNextGateway) {
  ScriptedHttpServer telegram_api;
  // Telegram answers 401. The disabled email comes first and is skipped; the Discord gateway comes
  // after Telegram and would pass if it were reached.
  telegram_api.on(fmt::format("/bot{}/getChat", kToken), reply(401, R"({"ok":false})"));
  ScriptedHttpServer discord_api;
  discord_api.on("/channels/555", reply(200, R"({"id":"555","guild_id":"777"})"));
  p.config.telegram_api_base_url = telegram_api.base_url();
  p.config.discord_api_base_url = discord_api.base_url();

  const auto outcome = run({gateway("off", "email", {}, {}, false), telegram({{"chat_id", "1"}}),
                            discord({{"guild_id", "777"}, {"channel_id", "555"}})});

  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  const std::string detail = "Telegram chat lookup returned HTTP 401. Body excerpt: {\"ok\":false}";
  EXPECT_EQ(*outcome, OperationOutcome::blocked(detail));
  // One request to Telegram and none to Discord show the run stopped before the third gateway.
  EXPECT_EQ(telegram_api.requests().size(), 1u);
  EXPECT_TRUE(discord_api.requests().empty());
  const Json s = summary();
  EXPECT_EQ(s["success"], false);
  ASSERT_EQ(s["gateways"].size(), 1u);
  // The recorded target keeps the base URL and the chat_id query but writes <redacted> in place of
  // the token in the path.
  EXPECT_EQ(s["gateways"][0],
            result_json("tg", "telegram", telegram_api.base_url() + "/bot<redacted>/getChat?chat_id=1", false, 401,
                        detail));
}

TEST_F(GatewayValidation, UnknownKindsAreNotWired) {
  // Kinds are matched case-sensitively: "Telegram" with a capital is as unknown as sms or the
  // empty kind. The target then falls back to the kind text itself.
  for (const std::string kind : {"Telegram", "sms", ""}) {
    SCOPED_TRACE(kind);
    const Json entry = run_failing(gateway("x", kind, {{"chat_id", "1"}}, {{"bot_token", "t"}}));
    EXPECT_EQ(entry, result_json("x", kind, kind, false, std::nullopt,
                                 fmt::format("Gateway validation is currently wired for Telegram, Discord, email, "
                                             "and webhook gateways. '{}' remains pending later Phase 3 work.",
                                             kind)));
  }
}

TEST_F(GatewayValidation, MissingOrInvalidInputBlocksWithTheFieldMessage) {
  // A complete email setup; each case below changes one field, so only that field's check can
  // fail.
  const StringMap mail{{"smtp_host", "127.0.0.1"}, {"smtp_port", "2525"}, {"sender_email", "pi@example.com"}};
  const auto with = [](StringMap base, std::string key, std::string value) {
    base.insert_or_assign(std::move(key), std::move(value));
    return base;
  };
  const auto without = [](StringMap base, const std::string& key) {
    base.erase(key);
    return base;
  };
  const std::string bad_port = "gateway validation requires 'smtp_port' to be a valid integer";
  const std::string no_sender = "gateway validation requires either 'sender_email' or legacy 'sender'";
  struct Case {
    std::string name;
    GatewayInput input;
    std::string target;
    std::string detail;
  };
  // The cases also fix the order of checks. For Discord, a missing guild_id is reported before
  // channel_id. For email, a blank sender_email wins over a present legacy sender. The tls mode is
  // trimmed but not lowercased, so " TLS " is rejected and reported as 'TLS'. Input errors report
  // a fixed label as the target. The two webhook delivery checks run after the route is read, so
  // they report POST /webhooks/orders instead.
  const std::vector<Case> cases{
      {"telegram blank chat_id", telegram({{"chat_id", "  "}}), "telegram-chat-lookup",
       "gateway validation requires 'chat_id'"},
      {"telegram without token", telegram({{"chat_id", "1"}}, {}), "telegram-chat-lookup",
       "gateway validation requires 'bot_token'"},
      {"discord guild before channel", discord({}), "discord-channel-lookup", "gateway validation requires 'guild_id'"},
      {"discord without channel", discord({{"guild_id", "1"}}), "discord-channel-lookup",
       "gateway validation requires 'channel_id'"},
      {"discord blank token", discord({{"guild_id", "1"}, {"channel_id", "2"}}, {{"bot_token", " "}}),
       "discord-channel-lookup", "gateway validation requires 'bot_token'"},
      {"email without host", email(without(mail, "smtp_host")), "smtp-auth", "gateway validation requires 'smtp_host'"},
      {"email without port", email(without(mail, "smtp_port")), "smtp-auth", "gateway validation requires 'smtp_port'"},
      {"email port 65536", email(with(mail, "smtp_port", "65536")), "smtp-auth", bad_port},
      {"email port -1", email(with(mail, "smtp_port", "-1")), "smtp-auth", bad_port},
      {"email port +", email(with(mail, "smtp_port", "+")), "smtp-auth", bad_port},
      {"email port ++25", email(with(mail, "smtp_port", "++25")), "smtp-auth", bad_port},
      {"email port 2 5", email(with(mail, "smtp_port", "2 5")), "smtp-auth", bad_port},
      {"email port 25x", email(with(mail, "smtp_port", "25x")), "smtp-auth", bad_port},
      {"email port huge", email(with(mail, "smtp_port", "18446744073709551641")), "smtp-auth", bad_port},
      {"email blank sender_email beats sender",
       email(with(with(mail, "sender_email", " "), "sender", "legacy@example.com")), "smtp-auth", no_sender},
      {"email without any sender", email(without(mail, "sender_email")), "smtp-auth", no_sender},
      {"email without password", email(mail, {{"smtp_password", ""}}), "smtp-auth",
       "gateway validation requires 'smtp_password'"},
      {"email mode in capitals", email(with(mail, "smtp_tls_mode", " TLS ")), "smtp-auth",
       "gateway validation requires smtp_tls_mode to be one of 'none', 'starttls', or 'tls', not 'TLS'"},
      {"webhook without route", webhook({}), "webhook-route", "gateway validation requires 'route_name'"},
      {"webhook route in capitals", webhook({{"route_name", "Orders"}}), "webhook-route",
       "webhook route_name must start with a lowercase letter or digit and then use only lowercase letters, "
       "digits, '-' or '_'"},
      {"webhook blank secret", webhook({{"route_name", "orders"}}, "  "), "webhook-route",
       "gateway validation requires 'secret'"},
      {"webhook telegram delivery without telegram", webhook({{"route_name", "orders"}, {"deliver", "telegram"}}),
       "POST /webhooks/orders",
       "webhook delivery target 'telegram' requires an enabled Telegram gateway with chat_id"},
      {"webhook deliver_only with log", webhook({{"route_name", "orders"}, {"deliver_only", "true"}}),
       "POST /webhooks/orders", "webhook deliver_only requires deliver to be 'telegram' or 'discord', not 'log'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case fails before any network use, so http_status is null and the entry's id and kind
    // come straight from the input.
    EXPECT_EQ(run_failing(c.input), result_json(c.input.id, c.input.kind, c.target, false, std::nullopt, c.detail));
  }
}

TEST_F(GatewayValidation, WebhookDetailDescribesTheRoute) {
  // The Telegram gateway after the webhook only gives the delivery its chat;
  // it fails on its missing token without any network traffic.
  const GatewayInput chat = telegram({{"chat_id", "-100"}}, {});
  struct Case {
    std::string name;
    GatewayInput hook;
    std::string detail;
  };
  // Events "b, a,,a" are trimmed, blanks are dropped, duplicates are merged and the rest is
  // sorted, giving [a, b]. The secret length is counted in bytes after trimming: two 2-byte
  // sequences plus "t" make 5, and the default "hook-SECRET" makes 11. A prompt or events list
  // that is blank after trimming counts as not set. deliver_only with a prompt sends the rendered
  // template instead of running the agent.
  const std::vector<Case> cases{
      {"events, ascii secret",
       webhook({{"route_name", " orders "}, {"events", "b, a,,a"}}, std::string(32, 'k')),
       "Validated inbound webhook route 'orders' with a 32-byte HMAC secret. The managed runtime will accept "
       "events [a, b] and invoke the agent with the full JSON payload, then log the response locally."},
      {"multi-byte secret, prompt, deliver only",
       webhook({{"route_name", "orders"}, {"prompt", "New {x}"}, {"deliver", "telegram"}, {"deliver_only", "true"}},
               " \xc3\xa9t\xc3\xa9 "),
       "Validated inbound webhook route 'orders' with a 5-byte HMAC secret. The managed runtime will accept all "
       "event types and deliver the rendered prompt template directly with no agent run, then forward the response "
       "to the staged Telegram chat."},
      {"blank prompt and events",
       webhook({{"route_name", "orders"}, {"prompt", " "}, {"events", " , "}, {"deliver", "telegram"}}),
       "Validated inbound webhook route 'orders' with a 11-byte HMAC secret. The managed runtime will accept all "
       "event types and invoke the agent with the full JSON payload, then forward the response to the staged "
       "Telegram chat."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run({c.hook, chat}).has_value());
    const Json s = summary();
    ASSERT_EQ(s["gateways"].size(), 2u);
    EXPECT_EQ(s["gateways"][0], result_json("hook", "webhook", "POST /webhooks/orders", true, std::nullopt, c.detail));
    // The webhook passes, so the run goes on to the chat gateway, which fails on its token; that
    // leaves two entries.
    EXPECT_EQ(s["gateways"][1]["detail"], "gateway validation requires 'bot_token'");
  }
}

TEST_F(GatewayValidation, TelegramAnswerIsCheckedStepByStep) {
  const std::string token(kToken);
  const std::string cut_off_json = "telegram lookup returned invalid JSON: ";
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::string staged_chat;
    bool success;
    std::uint16_t status;
    // Compared as a prefix when it ends in ": " (parser wording follows).
    std::string detail;
  };
  // A 2048-space body with cut_body set. The case name says an unreadable body counts as empty, so
  // it fails with the invalid-JSON prefix like any empty body.
  ScriptedReply cut = reply(200, std::string(2048, ' '));
  cut.cut_body = true;
  // The checks run in order. ok must be the boolean true; the result must exist; its id must be an
  // integer or a string; and that id must equal the trimmed staged chat. A result that is not an
  // object fails at the id step. A non-2xx answer reports a trimmed excerpt with the token
  // redacted. A redirect to another host is not followed. JSON nested deeper than 128 levels is
  // refused.
  const std::vector<Case> cases{
      {"negative integer id, staged with a trailing blank", reply(200, R"({"ok":true,"result":{"id":-100123}})"),
       "-100123 ", true, 200, "Validated Telegram bot access to chat '-100123'."},
      {"string id", reply(200, R"({"ok":true,"result":{"id":"@channel","type":"channel"}})"), "@channel", true, 200,
       "Validated Telegram bot access to chat '@channel'."},
      {"largest unsigned id", reply(200, R"({"ok":true,"result":{"id":18446744073709551615}})"),
       "18446744073709551615", true, 200, "Validated Telegram bot access to chat '18446744073709551615'."},
      {"ok as a string", reply(200, R"({"ok":"true","result":{"id":1}})"), "1", false, 200,
       "telegram lookup response did not report ok=true"},
      {"ok missing", reply(200, R"({"result":{"id":1}})"), "1", false, 200,
       "telegram lookup response did not report ok=true"},
      {"not an object", reply(200, "[true]"), "1", false, 200, "telegram lookup response did not report ok=true"},
      {"result missing", reply(200, R"({"ok":true})"), "1", false, 200,
       "telegram lookup response did not contain a result object"},
      {"fractional id", reply(200, R"({"ok":true,"result":{"id":1.5}})"), "1", false, 200,
       "telegram lookup response did not contain a chat id"},
      {"boolean id", reply(200, R"({"ok":true,"result":{"id":true}})"), "1", false, 200,
       "telegram lookup response did not contain a chat id"},
      {"result not an object", reply(200, R"({"ok":true,"result":1})"), "1", false, 200,
       "telegram lookup response did not contain a chat id"},
      {"another chat", reply(200, R"({"ok":true,"result":{"id":42}})"), "-100123", false, 200,
       "telegram lookup returned chat '42' instead of expected '-100123'"},
      {"chat that echoes the token", reply(200, R"({"ok":true,"result":{"id":")" + token + R"("}})"), "1", false,
       200, "telegram lookup returned chat '<redacted>' instead of expected '1'"},
      {"not JSON", reply(200, "<html>" + token + "</html>"), "1", false, 200, cut_off_json},
      {"nested deeper than any answer", reply(200, std::string(200, '[') + std::string(200, ']')), "1", false, 200,
       "telegram lookup returned invalid JSON: parse error: nesting deeper than 128 levels"},
      {"unreadable body counts as empty", cut, "1", false, 200, cut_off_json},
      {"HTTP error echoing the token",
       reply(401, "  {\"ok\":false,\"description\":\"Unauthorized: " + token + "\"}\n"), "1", false, 401,
       "Telegram chat lookup returned HTTP 401. Body excerpt: "
       R"({"ok":false,"description":"Unauthorized: <redacted>"})"},
      {"redirect to another host", test::redirect_to("http://localhost:1/elsewhere"), "1", false, 302,
       "Telegram chat lookup returned HTTP 302. Body excerpt: redirected to another host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer api;
    api.on("/bot" + token + "/getChat", c.reply);
    p.config.telegram_api_base_url = api.base_url();
    // The request and the recorded target use the trimmed chat, so "-100123 " is sent as
    // "-100123".
    const std::string chat(common::trim(c.staged_chat));

    const auto outcome = run({telegram({{"chat_id", c.staged_chat}})});

    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    // Every case gets an answer, so the step never returns an error here; only whether the outcome
    // is completed or blocked varies.
    EXPECT_EQ(outcome->is_completed(), c.success);
    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/bot" + token + "/getChat?chat_id=" + chat);
    const Json entry = summary()["gateways"][0];
    EXPECT_EQ(entry["target"], api.base_url() + "/bot<redacted>/getChat?chat_id=" + chat);
    EXPECT_EQ(entry["success"], c.success);
    EXPECT_EQ(entry["http_status"], c.status);
    expect_detail(entry, c.detail);
    // The token stays out of the summary and the message even when the server echoes it in an id,
    // a description or an HTML body.
    EXPECT_EQ(summary_text().find(token), std::string::npos);
    EXPECT_EQ(outcome->message.find(token), std::string::npos);
  }
}

TEST_F(GatewayValidation, TelegramBaseComesFromTheGatewayFirstAndIsUsedAsGiven) {
  const std::string token(kToken);
  const std::string ok = R"({"ok":true,"result":{"id":7}})";
  ScriptedHttpServer configured;
  configured.on("/bot" + token + "/getChat", reply(200, ok));
  ScriptedHttpServer own;
  // This server expects a double slash, because the gateway's base keeps its trailing "/" and the
  // path is appended as given.
  own.on("//bot" + token + "/getChat", reply(200, ok));
  p.config.telegram_api_base_url = configured.base_url();

  ASSERT_TRUE(run({telegram({{"chat_id", "7"}})}).has_value());
  EXPECT_EQ(summary()["gateways"][0]["success"], true);
  ASSERT_EQ(configured.requests().size(), 1u);
  // Telegram requests carry no authorization header; the token travels only in the path.
  EXPECT_EQ(validator_headers(configured.requests()[0]),
            (std::vector<std::pair<std::string, std::string>>{{"accept", "application/json"},
                                                              {"user-agent", "tovi-hermes-phase3-validator/1"}}));

  // Trimmed, but its trailing "/" stays. (Appended rather than " " + ...:
  // GCC 12 at -O3 reports a false overlap in that form, -Wrestrict.)
  std::string padded = " ";
  padded += own.base_url();
  padded += "/ ";
  ASSERT_TRUE(run({telegram({{"chat_id", "7"}, {"api_base_url", padded}})}).has_value());
  EXPECT_EQ(summary()["gateways"][0],
            result_json("tg", "telegram", own.base_url() + "//bot<redacted>/getChat?chat_id=7", true, 200,
                        "Validated Telegram bot access to chat '7'."));
  ASSERT_EQ(own.requests().size(), 1u);
  EXPECT_EQ(own.requests()[0].target, "//bot" + token + "/getChat?chat_id=7");
  // The configured server received no second request: a gateway's own api_base_url takes
  // precedence over the provisioner config.
  EXPECT_EQ(configured.requests().size(), 1u);
}

TEST_F(GatewayValidation, DiscordAnswerIsCheckedStepByStep) {
  const std::string long_body(300, 'x');
  struct Case {
    std::string name;
    ScriptedReply reply;
    bool success;
    std::uint16_t status;
    std::string detail;
  };
  const std::vector<Case> cases{
      {"matching channel", reply(200, R"({"id":"555","guild_id":"777","name":"general"})"), true, 200,
       "Validated Discord bot access to channel '555' in guild '777'."},
      {"numeric id", reply(200, R"({"id":555,"guild_id":"777"})"), false, 200,
       "Discord channel response did not contain 'id'"},
      {"no guild", reply(200, R"({"id":"555"})"), false, 200, "Discord channel response did not contain 'guild_id'"},
      {"another channel", reply(200, R"({"id":"556","guild_id":"778"})"), false, 200,
       "Discord channel response returned channel '556' instead of the staged '555'"},
      {"another guild", reply(200, R"({"id":"555","guild_id":"778"})"), false, 200,
       "Discord channel response returned guild '778' instead of the staged '777'"},
      {"not JSON", reply(200, "oops"), false, 200, "failed to parse Discord channel response: "},
      {"not found with a long body", reply(404, long_body), false, 404,
       "Discord channel lookup returned HTTP 404. Body excerpt: " + std::string(240, 'x') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer api;
    api.on("/channels/555", c.reply);
    // Unlike the Telegram base a gateway supplies, the configured Discord base loses its trailing
    // slashes, so the request goes to /channels/555.
    p.config.discord_api_base_url = api.base_url() + "//";

    // The staged guild " 777 " is trimmed before it is compared with the answer's guild_id.
    const auto outcome = run({discord({{"guild_id", " 777 "}, {"channel_id", "555"}})});

    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(outcome->is_completed(), c.success);
    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/channels/555");
    // Discord sends the token as an "Authorization: Bot <token>" header, between accept and
    // user-agent.
    EXPECT_EQ(validator_headers(requests[0]),
              (std::vector<std::pair<std::string, std::string>>{{"accept", "application/json"},
                                                                {"authorization", "Bot " + std::string(kToken)},
                                                                {"user-agent", "tovi-hermes-phase3-validator/1"}}));
    const Json entry = summary()["gateways"][0];
    EXPECT_EQ(entry["target"], api.base_url() + "/channels/555");
    EXPECT_EQ(entry["http_status"], c.status);
    expect_detail(entry, c.detail);
  }
}

TEST_F(GatewayValidation, UnreachableApiIsReportedWithoutStatusOrToken) {
  // A loopback base with nothing listening; Telegram takes it from the gateway and Discord from
  // the config.
  const std::string base = fmt::format("http://127.0.0.1:{}", closed_port());
  p.config.discord_api_base_url = base;
  struct Case {
    GatewayInput input;
    std::string target;
    std::string prefix;
  };
  const std::vector<Case> cases{
      {telegram({{"chat_id", "1"}, {"api_base_url", base}}), base + "/bot<redacted>/getChat?chat_id=1",
       "Telegram chat lookup failed: "},
      {discord({{"guild_id", "1"}, {"channel_id", "2"}}), base + "/channels/2", "Discord channel lookup failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.kind);
    const Json entry = run_failing(c.input);
    EXPECT_EQ(entry["target"], c.target);
    EXPECT_TRUE(entry["http_status"].is_null());
    const std::string detail = entry["detail"].get<std::string>();
    EXPECT_TRUE(detail.starts_with(c.prefix)) << detail;
    // After the fixed prefix, the detail carries the HTTP client's own error text, which must not
    // be empty.
    EXPECT_GT(detail.size(), c.prefix.size());
    EXPECT_EQ(summary_text().find(kToken), std::string::npos);
  }
}

TEST_F(GatewayValidation, ABaseUrlWithoutItsSchemeSendsNoToken) {
  ScriptedHttpServer api;
  api.on("/bot" + std::string(kToken) + "/getChat", reply(200, R"({"ok":true,"result":{"id":1}})"));
  // The base has no scheme, so the client refuses it before connecting, and no request carrying
  // the token reaches the server.
  const std::string base = fmt::format("127.0.0.1:{}", api.port());

  const Json entry = run_failing(telegram({{"chat_id", "1"}, {"api_base_url", base}}));

  EXPECT_EQ(entry,
            result_json("tg", "telegram", base + "/bot<redacted>/getChat?chat_id=1", false, std::nullopt,
                        "Telegram chat lookup failed: URL must start with https:// or http://; nothing was sent"));
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(GatewayValidation, AHelperThatGivesNoAnswerFailsTheStepInsteadOfBlockingIt) {
  // A fault of the installation, not of the draft: the step fails, and no
  // summary records a check that was never made.
  const fs::path helper = dir.path() / "broken-helper";
  // The helper kills itself with SIGKILL, so it never answers; ScopedEnv points
  // kLiveCheckBinVariable at it while use is alive.
  test::write_file(helper, "#!/bin/sh\nkill -9 $$\n");
  fs::permissions(helper, fs::perms::owner_all, fs::perm_options::add);
  test::ScopedEnv use(std::string(kLiveCheckBinVariable), helper.string());
  ScriptedHttpServer api;
  p.config.telegram_api_base_url = api.base_url();
  p.config.discord_api_base_url = api.base_url();
  struct Case {
    GatewayInput input;
    std::string error;
  };
  const std::vector<Case> cases{
      {telegram({{"chat_id", "1"}}),
       "Telegram chat lookup could not run: live check helper failed: signal: 9 (SIGKILL)"},
      {discord({{"guild_id", "1"}, {"channel_id", "2"}}),
       "Discord channel lookup could not run: live check helper failed: signal: 9 (SIGKILL)"},
      {email({{"smtp_host", "127.0.0.1"}, {"smtp_port", "2525"}, {"sender_email", "bot@example.test"}}),
       "SMTP validation could not run: live check helper failed: signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.kind);
    // A gateway checked without the network comes first and passes.
    const auto outcome = run({webhook({{"route_name", "alerts"}}), c.input});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().display(), c.error);
    EXPECT_FALSE(fs::exists(p.paths.gateway_validation_path));
  }
  // The API server sees no request, since the lookups would only run inside the helper.
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(GatewayValidation, EmailTlsModeFollowsThePortUnlessSet) {
  const std::uint16_t port = closed_port();
  const std::string refused = fmt::format("SMTP connection failed for 127.0.0.1:{}: ", port);
  struct Case {
    std::string port;
    std::optional<std::string> mode;
    std::string target;
    // Only checked where nothing can be listening.
    std::string detail_prefix;
  };
  const std::vector<Case> cases{
      {"587", std::nullopt, "smtp://127.0.0.1:587 (starttls)", ""},
      {"465", std::nullopt, "smtp://127.0.0.1:465 (tls)", ""},
      {"2525", std::nullopt, "smtp://127.0.0.1:2525 (none)", ""},
      {"+25", std::nullopt, "smtp://127.0.0.1:25 (none)", ""},
      {std::to_string(port), " tls ", fmt::format("smtp://127.0.0.1:{} (tls)", port), refused},
      {fmt::format("+{}", port), "starttls", fmt::format("smtp://127.0.0.1:{} (starttls)", port), refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // The host is trimmed, and the legacy sender key stands in for a missing sender_email.
    StringMap settings{{"smtp_host", " 127.0.0.1 "}, {"smtp_port", c.port}, {"sender", "pi@example.com"}};
    if (c.mode) settings["smtp_tls_mode"] = *c.mode;
    const Json entry = run_failing(email(settings));
    EXPECT_EQ(entry["target"], c.target);
    EXPECT_TRUE(entry["http_status"].is_null());
    const std::string detail = entry["detail"].get<std::string>();
    EXPECT_TRUE(detail.starts_with(c.detail_prefix)) << detail;
    EXPECT_EQ(detail.find("mail-SECRET-pw"), std::string::npos);
  }
}

TEST_F(GatewayValidation, EmailLogsInToARealServer) {
  // A local SMTP server that accepts only these credentials; the cases connect without TLS.
  test::SmtpTestServer smtp({.username = "bot@example.test", .password = "pw-SECRET-1"});
  const std::string port = std::to_string(smtp.port());
  const std::string target = fmt::format("smtp://127.0.0.1:{} (none)", port);
  struct Case {
    std::string name;
    StringMap settings;
    std::string password;
    bool success;
    std::string detail;
  };
  // Without smtp_username, the login name is the trimmed sender_email, and the password is trimmed
  // too. With smtp_username set, that name logs in while the detail still names the sender. A
  // wrong password blocks with a generic message.
  const std::vector<Case> cases{
      {"user name from the sender", {{"sender_email", " bot@example.test "}}, " pw-SECRET-1 ", true,
       "Validated SMTP connectivity and AUTH PLAIN authentication for sender 'bot@example.test'."},
      {"own user name", {{"sender", "news@example.test"}, {"smtp_username", "bot@example.test"}}, "pw-SECRET-1", true,
       "Validated SMTP connectivity and AUTH PLAIN authentication for sender 'news@example.test'."},
      {"wrong password", {{"sender_email", "bot@example.test"}}, "pw-SECRET-2", false,
       "SMTP authentication rejected: check username/password and TLS mode."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringMap settings = c.settings;
    // insert adds only keys that are not already present; none of the cases set these three, so
    // all of them are added.
    settings.insert({{"smtp_host", "127.0.0.1"}, {"smtp_port", port}, {"smtp_tls_mode", "none"}});
    const auto outcome = run({email(settings, {{"smtp_password", c.password}})});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(outcome->is_completed(), c.success);
    EXPECT_EQ(summary()["gateways"][0], result_json("mail", "email", target, c.success, std::nullopt, c.detail));
    EXPECT_EQ(summary_text().find("pw-SECRET"), std::string::npos);
  }
}

TEST_F(GatewayValidation, SummaryWriteFailureFailsTheStep) {
  // The summary's directory is taken by a file.
  test::write_file(p.paths.gateway_validation_path.parent_path(), "not a directory");
  const auto outcome = run({webhook({{"route_name", "orders"}})});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, ProvisionerError::Kind::Io);
}

}  // namespace
}  // namespace tovi::provisioner
