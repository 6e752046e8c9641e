// The setup draft through the real server: files on disk, the secret merge,
// format checks and the views.

#include <gtest/gtest.h>

#include <thread>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "local_api/setup/draft_store.hpp"
#include "support/log_capture.hpp"
#include "support/test_server.hpp"

namespace {

using namespace tovi::test;
using namespace tovi::api;
using tovi::json::Json;
namespace fs = std::filesystem;

// The single endpoint under test: GET returns the stored view or null, and PUT saves a draft and
// answers with the new view.
constexpr const char* kDraft = "/api/v1/setup/draft";

// Uses the default client, which per WritingNeedsAccess sends the write header but no session
// token. It works only with servers built without a setup_token, as every caller here is. On a
// failed PUT the error body is still parsed and returned.
Json put_ok(TestServer& server, const std::string& body) {
  auto r = server.client().send_json("PUT", kDraft, body);
  EXPECT_EQ(r.status, 200) << r.body;
  return Json::parse(r.body);
}

// Reads the secrets file straight from disk, since the API only ever exposes secret field names.
Json stored_secrets(const TestServer& server) { return Json::parse(read_file(server.secret_path())); }

TEST(SetupDraft, GetWithoutDraftIsNull) {
  TestServer server;
  auto r = server.client().get(kDraft);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, "null");
}

TEST(SetupDraft, EmptyBodyWritesBothFilesAndMarksProgress) {
  TestServer server;
  // Taken before the request, so the server's updated_at_unix must be at least this value.
  const auto before = tovi::common::now_unix_seconds();
  auto r = server.client().send_json("PUT", kDraft, "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto view = Json::parse(r.body);
  const auto at = view["updated_at_unix"].get<std::uint64_t>();
  EXPECT_GE(at, before);
  // The view keeps a fixed key order and writes absent optional fields as null rather than leaving
  // them out.
  EXPECT_EQ(r.body, R"({"version":1,"updated_at_unix":)" + std::to_string(at) +
                        R"(,"device_name":null,"timezone":null,"gateways":[],"llm_provider":null})");

  const std::string n = std::to_string(at);
  // On disk the draft is pretty-printed with two-space indents and no trailing newline. Both files
  // carry the same updated_at_unix, which ties them to one save.
  EXPECT_EQ(read_file(server.draft_path()),
            "{\n  \"version\": 1,\n  \"updated_at_unix\": " + n +
                ",\n  \"device_name\": null,\n  \"timezone\": null,\n  \"gateways\": [],\n  \"llm_provider\": null\n}");
  EXPECT_EQ(read_file(server.secret_path()),
            "{\n  \"updated_at_unix\": " + n + ",\n  \"gateways\": {},\n  \"llm_provider\": {}\n}");
  for (const auto& p : {server.draft_path(), server.secret_path()}) {
    EXPECT_EQ(file_mode(p), 0640u) << p;
  }
  // Whatever temporary files a save uses, none whose name ends in .tmp may remain beside the two
  // files afterwards.
  for (const auto& entry : fs::directory_iterator(server.draft_path().parent_path())) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }

  // A save only marks progress as idle at "draft-saved"; installing waits for an explicit start. A
  // refused save leaves "waiting-for-configuration", as checked further down.
  const auto progress = Json::parse(server.client().get("/api/v1/install/progress").body);
  EXPECT_EQ(progress["state"], "idle");
  EXPECT_EQ(progress["step"], "draft-saved");
  EXPECT_EQ(progress["detail"], "Configuration draft saved. Waiting for explicit install start.");
  EXPECT_GE(progress["updated_at_unix"].get<std::uint64_t>(), before);

  // GET returns exactly the bytes the PUT answered with.
  EXPECT_EQ(server.client().get(kDraft).body, r.body);
}

TEST(SetupDraft, FullDraftIsStoredInKeyOrderWithoutSecretValues) {
  TestServer server;
  // Keys arrive out of order and include "unknown", which is ignored rather than refused.
  const auto view = put_ok(server, R"({
    "llm_provider": {"kind": "open-ai", "settings": {"model": "gpt", "base": "b"}, "secrets": {"api_key": " sk-1 "}},
    "gateways": [
      {"id": "tg", "kind": "telegram", "enabled": true, "settings": {"z": " keep spaces ", "chat_id": "42"},
       "secrets": {"bot_token": "tok", "other": "o"}},
      {"id": "hook", "kind": "webhook", "enabled": false}
    ],
    "timezone": "Europe/Berlin", "device_name": "Küche", "unknown": 1})");

  EXPECT_EQ(view["device_name"], "Küche");
  EXPECT_EQ(view["timezone"], "Europe/Berlin");
  ASSERT_EQ(view["gateways"].size(), 2u);
  // Settings come back sorted by key, and their values are not trimmed. Secret values are replaced
  // by secret_fields, the sorted names of the stored secrets.
  EXPECT_EQ(view["gateways"][0].dump(),
            R"({"id":"tg","kind":"telegram","enabled":true,"settings":{"chat_id":"42","z":" keep spaces "},)"
            R"("secret_fields":["bot_token","other"]})");
  EXPECT_EQ(view["gateways"][1].dump(),
            R"({"id":"hook","kind":"webhook","enabled":false,"settings":{},"secret_fields":[]})");
  EXPECT_EQ(view["llm_provider"].dump(),
            R"({"kind":"open-ai","settings":{"base":"b","model":"gpt"},"secret_fields":["api_key"]})");

  const std::string draft = read_file(server.draft_path());
  // The draft file holds no secret value at all; secrets live only in the separate file.
  EXPECT_EQ(draft.find("tok"), std::string::npos);
  EXPECT_EQ(draft.find("sk-1"), std::string::npos);
  const auto d = Json::parse(draft);
  EXPECT_EQ(d["gateways"][0].dump(),
            R"({"id":"tg","kind":"telegram","enabled":true,"settings":{"chat_id":"42","z":" keep spaces "}})");
  EXPECT_EQ(d["llm_provider"].dump(), R"({"kind":"open-ai","settings":{"base":"b","model":"gpt"}})");

  const auto s = stored_secrets(server);
  EXPECT_EQ(s["updated_at_unix"], d["updated_at_unix"]);
  EXPECT_EQ(s["gateways"].dump(), R"({"tg":{"bot_token":"tok","other":"o"}})");
  // Secret values are trimmed before storing (" sk-1 " becomes "sk-1"), unlike settings values.
  EXPECT_EQ(s["llm_provider"].dump(), R"({"api_key":"sk-1"})");
}

TEST(SetupDraft, GatewaySecretsMergeAcrossSaves) {
  TestServer server;
  put_ok(server, R"({"gateways": [
      {"id": "tg", "kind": "telegram", "enabled": true, "secrets": {"bot_token": "  first  "}},
      {"id": "dc", "kind": "discord", "enabled": true, "secrets": {"bot_token": "dc-token"}}]})");
  // Stored secrets are grouped by gateway id, sorted by id, and trimmed: "  first  " is stored as
  // "first".
  EXPECT_EQ(stored_secrets(server)["gateways"].dump(), R"({"dc":{"bot_token":"dc-token"},"tg":{"bot_token":"first"}})");

  // Blank values keep what is stored; "dc" is left out and loses its secrets.
  auto view = put_ok(server, R"({"gateways": [
      {"id": "tg", "kind": "telegram", "enabled": true, "secrets": {"bot_token": "   ", "extra": ""}}]})");
  // A blank value never becomes a field: "extra" is dropped, and the blank bot_token keeps the
  // stored "first", so the view still lists it.
  EXPECT_EQ(view["gateways"][0]["secret_fields"].dump(), R"(["bot_token"])");
  EXPECT_EQ(stored_secrets(server)["gateways"].dump(), R"({"tg":{"bot_token":"first"}})");

  // A gateway submitted without any secret keeps them too; a new value replaces.
  put_ok(server, R"({"gateways": [{"id": "tg", "kind": "telegram", "enabled": false}]})");
  // Disabling a gateway does not drop its stored secrets.
  EXPECT_EQ(stored_secrets(server)["gateways"].dump(), R"({"tg":{"bot_token":"first"}})");
  put_ok(server, R"({"gateways": [{"id": "tg", "kind": "telegram", "enabled": true, "secrets": {"bot_token": "second"}}]})");
  EXPECT_EQ(stored_secrets(server)["gateways"].dump(), R"({"tg":{"bot_token":"second"}})");

  // A draft without gateways leaves no gateway secrets behind.
  put_ok(server, "{}");
  EXPECT_EQ(stored_secrets(server)["gateways"].dump(), "{}");
}

TEST(SetupDraft, SharedGatewayIdsShareOneSecretsEntry) {
  TestServer server;
  auto view = put_ok(server, R"({"gateways": [
      {"id": "same", "kind": "telegram", "enabled": true, "secrets": {"bot_token": "a"}},
      {"id": "same", "kind": "discord", "enabled": false, "secrets": {"bot_token": "b", "x": "y"}}]})");
  ASSERT_EQ(view["gateways"].size(), 2u);
  EXPECT_EQ(view["gateways"][0]["kind"], "telegram");
  EXPECT_EQ(view["gateways"][1]["kind"], "discord");
  // Both entries report the merged fields of their shared id. For the shared key bot_token the
  // later entry's "b" wins, and "x" is added.
  for (const auto& g : view["gateways"]) EXPECT_EQ(g["secret_fields"].dump(), R"(["bot_token","x"])");
  EXPECT_EQ(stored_secrets(server)["gateways"].dump(), R"({"same":{"bot_token":"b","x":"y"}})");
}

TEST(SetupDraft, ProviderKeepsOnlyTheApiKeyOfKindsThatUseIt) {
  TestServer server;
  // Saves a draft that has only a provider and checks that the view lists as many secret fields as
  // are stored. Because server is shared by reference, each call starts from what the previous
  // call stored.
  const auto provider_secrets = [&](const std::string& provider) {
    const auto view = put_ok(server, R"({"llm_provider": )" + provider + "}");
    const auto stored = stored_secrets(server)["llm_provider"];
    EXPECT_EQ(view["llm_provider"]["secret_fields"].size(), stored.size());
    return stored.dump();
  };
  // The open-ai-compatible kind stores no api_key at all, even when one is sent.
  EXPECT_EQ(provider_secrets(R"({"kind": "open-ai-compatible", "secrets": {"api_key": "k"}})"), "{}");
  // Only api_key is kept for google; the extra "token" is dropped.
  EXPECT_EQ(provider_secrets(R"({"kind": "google", "secrets": {"api_key": "g", "token": "t"}})"), R"({"api_key":"g"})");
  // A blank key keeps the stored one, also across a change of kind.
  EXPECT_EQ(provider_secrets(R"({"kind": "azure-open-ai", "secrets": {"api_key": " "}})"), R"({"api_key":"g"})");
  // The provider setting is trimmed, so " ollama-cloud " counts as cloud and keeps its key.
  EXPECT_EQ(provider_secrets(R"({"kind": "ollama", "settings": {"provider": " ollama-cloud "},
                                 "secrets": {"api_key": "cloud"}})"),
            R"({"api_key":"cloud"})");
  // Plain ollama drops the stored "cloud" key instead of keeping it.
  EXPECT_EQ(provider_secrets(R"({"kind": "ollama", "settings": {"provider": "ollama"}})"), "{}");
  // The blank-keeps rule has nothing to keep here, because the previous save cleared the key.
  EXPECT_EQ(provider_secrets(R"({"kind": "ollama", "settings": {"provider": "ollama-cloud"}})"), "{}");
  EXPECT_EQ(provider_secrets(R"({"kind": "open-ai", "secrets": {"api_key": "o"}})"), R"({"api_key":"o"})");
  auto view = put_ok(server, "{}");
  EXPECT_TRUE(view["llm_provider"].is_null());
  EXPECT_EQ(stored_secrets(server)["llm_provider"].dump(), "{}");
}

TEST(SetupDraft, FormatChecksRefuseWithoutWriting) {
  // Nine email gateways, g0 to g8: one over the limit of eight.
  const std::string nine = [] {
    std::string g;
    for (int i = 0; i < 9; ++i) {
      g += std::string(i ? "," : "") + R"({"id":"g)" + std::to_string(i) + R"(","kind":"email","enabled":true})";
    }
    return g;
  }();
  // Each value is one over its limit: 65 for ids, 257 for values.
  const std::string id65(65, 'a');
  const std::string v257(257, 'v');
  std::string two_byte_80;
  for (int i = 0; i < 40; ++i) two_byte_80 += "\xC3\xA4";  // 40 characters, 80 bytes
  struct Case {
    std::string body;
    std::string message;
  };
  // Line breaks and other control characters, inside ASCII and beyond it, count as not visible.
  // The 40 two-byte characters are refused, because 80 bytes exceed the 64 allowed. Setting keys
  // face the length rule, secret keys the character rule, and values of both the 256 rule.
  const Case cases[] = {
      {R"({"device_name": ""})", "device_name must be 1-64 visible characters"},
      {R"({"device_name": "a\nb"})", "device_name must be 1-64 visible characters"},
      {R"({"device_name": "a\u0085b"})", "device_name must be 1-64 visible characters"},
      {R"({"device_name": "a\u007fb"})", "device_name must be 1-64 visible characters"},
      {R"({"device_name": ")" + two_byte_80 + R"("})", "device_name must be 1-64 visible characters"},
      {R"({"device_name": "ok", "timezone": "\t"})", "timezone must be 1-64 visible characters"},
      {R"({"gateways": [)" + nine + "]}", "no more than 8 gateways can be staged at once"},
      {R"({"gateways": [{"id":"a b","kind":"telegram","enabled":true}]})",
       "gateway.id may contain only ASCII letters, digits, '-', '_' or '.'"},
      {R"({"gateways": [{"id":")" + id65 + R"(","kind":"telegram","enabled":true}]})",
       "gateway.id must be 1-64 characters long"},
      {R"({"gateways": [{"id":"","kind":"telegram","enabled":true}]})", "gateway.id must be 1-64 characters long"},
      {R"({"gateways": [{"id":"a","kind":"telegram","enabled":true,"settings":{"":"x"}}]})",
       "gateway.settings must be 1-64 characters long"},
      {R"({"gateways": [{"id":"a","kind":"telegram","enabled":true,"settings":{"k":")" + v257 + R"("}}]})",
       "gateway.settings values must be 256 visible characters or fewer"},
      {R"({"gateways": [{"id":"a","kind":"telegram","enabled":true,"secrets":{"bot token":"x"}}]})",
       "gateway.secrets may contain only ASCII letters, digits, '-', '_' or '.'"},
      {R"({"gateways": [{"id":"a","kind":"telegram","enabled":true,"secrets":{"t":"x\u0000"}}]})",
       "gateway.secrets values must be 256 visible characters or fewer"},
      {R"({"llm_provider": {"kind":"google","settings":{"m":"a\rb"}}})",
       "llm_provider.settings values must be 256 visible characters or fewer"},
      {R"({"llm_provider": {"kind":"google","secrets":{"api-key!":"x"}}})",
       "llm_provider.secrets may contain only ASCII letters, digits, '-', '_' or '.'"},
      // The first failing check wins.
      {R"({"device_name": "", "gateways": [)" + nine + "]}", "device_name must be 1-64 visible characters"},
  };
  // One server serves every case; since no case may write anything, the file checks after the loop
  // cover them all.
  TestServer server;
  for (const auto& c : cases) {
    auto r = server.client().send_json("PUT", kDraft, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, Json({{"error", c.message}}).dump()) << c.body;
  }
  EXPECT_FALSE(fs::exists(server.draft_path()));
  EXPECT_FALSE(fs::exists(server.secret_path()));
  // A refused save leaves install progress at its starting step.
  EXPECT_EQ(Json::parse(server.client().get("/api/v1/install/progress").body)["step"], "waiting-for-configuration");

  // The limits themselves pass: 64-byte names and ids, 256-byte values, empty values, 8 gateways.
  std::string eight;
  // Seven emails plus one webhook make eight. None has its required settings, so a save does not
  // apply the readiness rules.
  for (int i = 0; i < 7; ++i) eight += R"({"id":"g)" + std::to_string(i) + R"(","kind":"email","enabled":true},)";
  eight += R"({"id":")" + std::string(64, 'i') + R"(","kind":"webhook","enabled":true,)" + R"("settings":{"k":")" +
           std::string(256, 'v') + R"(","e":""}})";
  put_ok(server, R"({"device_name": ")" + std::string(64, 'n') + R"(", "gateways": [)" + eight + "]}");
}

TEST(SetupDraft, KindsAndShapeAreCheckedByDecoding) {
  TestServer server;
  struct Case {
    std::string body;
    std::string message_part;
  };
  // These fail while decoding, with 422, before the format checks that answer 400. Kinds are
  // case-sensitive, enabled is required, duplicate keys are refused, and setting values must be
  // strings.
  const Case cases[] = {
      {R"({"gateways": [{"id":"a","kind":"Telegram","enabled":true}]})",
       "gateways[0].kind: unknown variant `Telegram`, expected one of `telegram`, `discord`, `email`, `webhook`"},
      {R"({"llm_provider": {"kind":"openai"}})",
       "llm_provider.kind: unknown variant `openai`, expected one of `ollama`, `open-ai`, `azure-open-ai`, "
       "`google`, `open-ai-compatible`"},
      {R"({"gateways": [{"id":"a","kind":"email"}]})", "missing field `enabled`"},
      {R"({"device_name": "a", "device_name": "b"})", "duplicate field `device_name`"},
      {R"({"gateways": [{"id":"a","kind":"email","enabled":true,"settings":{"k":1}}]})", "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = server.client().send_json("PUT", kDraft, c.body);
    EXPECT_EQ(r.status, 422) << c.body;
    // Decoding errors carry this fixed prefix followed by the decoder's own text, so only a part
    // of that text is matched.
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << r.body;
    EXPECT_NE(r.body.find(c.message_part), std::string::npos) << r.body;
  }
  EXPECT_FALSE(fs::exists(server.draft_path()));
}

TEST(SetupDraft, WritingNeedsAccess) {
  TestServer server({.setup_token = "tok"});
  // Passing an empty header list drops even the write header; that check runs before the token
  // check.
  auto r = server.client().send_json("PUT", kDraft, "{}", {});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"missing local setup write header"})");
  // The default headers carry the write header but no session token.
  r = server.client().send_json("PUT", kDraft, "{}");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"missing setup session token"})");
  EXPECT_FALSE(fs::exists(server.draft_path()));
  EXPECT_EQ(server.client().send_json("PUT", kDraft, "{}", write_headers("tok")).status, 200);
}

TEST(SetupDraft, BodyLimitAppliesBeforeTheHandler) {
  TestServer server;
  // {"pad":"xxx..."}: an unknown key, so an accepted body is a valid empty draft.
  const auto body_of = [](std::size_t size) { return R"({"pad":")" + std::string(size - 10, 'x') + R"("})"; };
  // The limit is 65536 bytes, inclusive.
  EXPECT_EQ(server.client().send_json("PUT", kDraft, body_of(65536)).status, 200);
  auto big = server.client().send_json("PUT", kDraft, body_of(65537));
  // One byte more is refused while the body is buffered, before the draft handler sees it.
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
}

TEST(SetupDraft, BrokenFiles) {
  TestServer server;
  // Without a draft file the secrets file is not looked at.
  write_file(server.secret_path(), "{not json");
  EXPECT_EQ(server.client().get(kDraft).body, "null");

  // A draft file that is JSON but lacks fields makes GET fail with 500, quoting the decoder's
  // message.
  write_file(server.draft_path(), "{}");
  auto r = server.client().get(kDraft);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"missing field `version`"})");

  // A broken draft file is simply replaced by the next save.
  fs::remove(server.secret_path());
  EXPECT_EQ(server.client().get(kDraft).status, 500);
  put_ok(server, "{}");
  EXPECT_EQ(server.client().get(kDraft).status, 200);

  // A sound draft next to a broken secrets file cannot be shown either.
  write_file(server.secret_path(), R"({"gateways": {}})");
  r = server.client().get(kDraft);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"missing field `updated_at_unix`"})");
}

TEST(SetupDraft, SaveMovesAnUndecodableSecretsFileAside) {
  // Cut short, and sound JSON whose decoding error would quote a value.
  const std::string broken_texts[] = {
      R"({"updated_at_unix": 1, "gateways": {"tg": {"bot_token": "sk-leaked-value" )",
      R"({"updated_at_unix": "sk-leaked-value"})",
  };
  const std::string gateway = R"({"gateways": [{"id":"tg","kind":"telegram","enabled":true}]})";
  for (const auto& broken : broken_texts) {
    SCOPED_TRACE(broken);
    TestServer server;
    // Stores a bot_token first, so there is something that the broken file would have held.
    put_ok(server, R"({"gateways": [{"id":"tg","kind":"telegram","enabled":true,"secrets":{"bot_token":"t"}}]})");
    write_file(server.secret_path(), broken);
    // Reads report the broken file until a save settles it.
    EXPECT_EQ(server.client().get(kDraft).status, 500);

    const auto before = tovi::common::now_unix_seconds();
    LogCapture logs;
    // This save sends no secrets, which would normally keep the stored ones. With the old file
    // unreadable there is nothing to keep, so the view lists no fields.
    const auto view = put_ok(server, gateway);
    const auto after = tovi::common::now_unix_seconds();
    // Its secrets are gone: the person enters them again.
    EXPECT_EQ(view["gateways"][0]["secret_fields"].dump(), "[]");
    EXPECT_EQ(stored_secrets(server)["gateways"].dump(), "{}");
    EXPECT_EQ(server.client().get(kDraft).status, 200);

    // The broken file is renamed to this prefix plus the Unix seconds of the save, which is why
    // the stamp must fall between before and after.
    const std::string prefix = "staged-secrets.json.corrupt-";
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(server.secret_path().parent_path())) {
      if (entry.path().filename().string().starts_with(prefix)) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    const auto stamp = std::stoull(aside[0].filename().string().substr(prefix.size()));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // The file is moved unchanged, not rewritten.
    EXPECT_EQ(read_file(aside[0]), broken);

    // The log names the path of the moved file but none of its contents.
    EXPECT_NE(logs.text().find(aside[0].string()), std::string::npos) << logs.text();
    EXPECT_EQ(logs.text().find("sk-leaked-value"), std::string::npos) << logs.text();
  }

  // A file that cannot be read at all is not moved: the save fails as before.
  TestServer server;
  // A directory in place of the secrets file cannot be read. The save then fails with the OS error
  // before the draft is written, and nothing is renamed.
  fs::create_directories(server.secret_path());
  auto r = server.client().send_json("PUT", kDraft, "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Json({{"error", "Is a directory (os error 21)"}}).dump());
  EXPECT_TRUE(fs::is_directory(server.secret_path()));
  EXPECT_FALSE(fs::exists(server.draft_path()));
}

TEST(SetupDraft, ADamagedSecretsFileIsReportedWithoutItsContent) {
  // Every answer below needs no setup token, so the decoder's and the
  // parser's texts may give the kind of fault and where it is, never a value.
  struct Case {
    std::string text;
    std::string error;
  };
  // Decoder errors give the path and the expected type, and parser errors give the position and
  // the kind of fault, never the offending value.
  const std::vector<Case> cases{
      {R"({"updated_at_unix": 1, "gateways": {"g1": "sk-leaked-value"}})",
       "gateways.g1: invalid type: string, expected a map"},
      {R"({"updated_at_unix": "sk-leaked-value"})", "updated_at_unix: invalid type: string, expected u64"},
      {R"({"updated_at_unix": 1, "gateways": {"g1": {"bot_token": sk-leaked-value}}})",
       "parse error at line 1, column 57: syntax error while parsing value - invalid literal"},
      {R"({"updated_at_unix": 1e99999, "x": "sk-leaked-value"})",
       "number overflow at byte 27"},
  };
  // Endpoints that load the staged secrets, read here without a token. POST install/start is sent
  // with write_headers() but no session token.
  const std::vector<std::pair<std::string, std::string>> reads{
      {"GET", kDraft},
      {"GET", "/api/v1/install/checkpoints"},
      {"GET", "/api/v1/device/status"},
      {"GET", "/api/v1/troubleshooting/diagnostics"},
      {"GET", "/api/v1/troubleshooting/export"},
      {"POST", "/api/v1/install/start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TestServer server;
    put_ok(server, R"({"gateways": [{"id":"g1","kind":"telegram","enabled":true,"settings":{"chat_id":"1"},)"
                   R"("secrets":{"bot_token":"t"}}]})");
    write_file(server.secret_path(), c.text);
    LogCapture logs;

    const auto draft = server.client().get(kDraft);
    EXPECT_EQ(draft.status, 500);
    EXPECT_EQ(draft.body, Json({{"error", c.error}}).dump());
    for (const auto& [method, path] : reads) {
      SCOPED_TRACE(path);
      // GETs go without any headers, and the POST with only the write headers.
      const auto r = server.client().request(method, path, method == "GET" ? HeaderList{} : write_headers());
      // None of these answers may contain any part of the marker value written into the broken
      // file.
      EXPECT_EQ(r.body.find("sk-leaked"), std::string::npos) << r.body;
    }
    // The log text from these requests must not contain the marker either.
    EXPECT_EQ(logs.text().find("sk-leaked"), std::string::npos) << logs.text();
  }
}

// A missing secrets file beside a present draft means no secrets, not an error, unlike a broken
// one.
TEST(SetupDraft, MissingSecretsFileReadsAsNoSecrets) {
  TestServer server;
  put_ok(server, R"({"gateways": [{"id":"tg","kind":"telegram","enabled":true,"secrets":{"bot_token":"x"}}]})");
  fs::remove(server.secret_path());
  const auto view = Json::parse(server.client().get(kDraft).body);
  EXPECT_EQ(view["gateways"][0]["secret_fields"].dump(), "[]");
}

TEST(SetupDraft, ConcurrentSavesLeaveAMatchingPairOfWholeFiles) {
  // Four server threads handle 60 saves: six client threads, ten saves each.
  TestServer server({.threads = 4});
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&, t] {
      auto client = server.client();
      for (int i = 0; i < 10; ++i) {
        // Built up piece by piece: GCC 12 at -O3 reports a false overlap in
        // the chained operator+ form (-Wrestrict).
        std::string id = "g";
        id += std::to_string(t);
        id += '-';
        id += std::to_string(i);
        // The 200-character pad makes each file large enough that a torn write would be unlikely
        // to still parse.
        auto r = client.send_json("PUT", kDraft,
                                  R"({"gateways":[{"id":")" + id + R"(","kind":"telegram","enabled":true,)"
                                  R"("settings":{"pad":")" + std::string(200, 'p') + R"("},)"
                                  R"("secrets":{"bot_token":"t"}}]})");
        EXPECT_EQ(r.status, 200);
      }
    });
  }
  for (auto& w : writers) w.join();
  const auto draft = Json::parse(read_file(server.draft_path()));
  const auto secrets = stored_secrets(server);
  // Each save replaces the whole gateway list, so exactly one id remains. It must match the
  // draft's single gateway, showing both files came from the same save.
  ASSERT_EQ(secrets["gateways"].size(), 1u);
  // The id as a string: clang (P2468R2) does not rewrite string == json into
  // json == string, since basic_json declares its own operator!=.
  EXPECT_EQ(secrets["gateways"].begin().key(), draft["gateways"][0]["id"].get<std::string>());
}

TEST(DraftStore, LoadBundleAndClear) {
  TempDir dir;
  // The store is used directly here, without the server, with both files in one setup directory.
  const DraftStore store{dir / "setup" / "d.json", dir / "setup" / "s.json"};
  // load_bundle returns a result holding an optional: success with nothing inside when no draft
  // exists.
  auto none = store.load_bundle();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(store.draft_present());

  SetupDraftRequest request;
  request.gateways.push_back({.id = "tg", .kind = GatewayKind::Telegram, .enabled = true,
                              .settings = {{"chat_id", "1"}}, .secrets = {{"bot_token", "t"}}});
  request.llm_provider = LlmProviderDraftRequest{.kind = LlmProviderKind::Google, .secrets = {{"api_key", "k"}}};
  // The timestamp is passed in, so the bundle's updated_at_unix is exactly 77 and no clock is
  // involved.
  ASSERT_TRUE(store.save(request, 77));
  auto bundle = store.load_bundle();
  ASSERT_TRUE(bundle && *bundle);
  EXPECT_EQ((*bundle)->draft.updated_at_unix, 77u);
  EXPECT_EQ((*bundle)->secrets.gateways.at("tg").at("bot_token"), "t");
  EXPECT_EQ((*bundle)->secrets.llm_provider.at("api_key"), "k");
  EXPECT_TRUE(store.draft_present());

  ASSERT_TRUE(store.clear());
  EXPECT_FALSE(fs::exists(store.draft_path));
  EXPECT_FALSE(fs::exists(store.secret_path));
  // Clearing when neither file exists still succeeds.
  EXPECT_TRUE(store.clear());  // nothing left to remove is fine

  // When the draft cannot be removed the secrets stay.
  write_file(store.secret_path, "{}");
  // A non-empty directory at the draft path cannot be removed as a file, so clear fails with 500.
  fs::create_directories(store.draft_path / "child");
  auto failed = store.clear();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);
  EXPECT_TRUE(fs::exists(store.secret_path));
}

}  // namespace
