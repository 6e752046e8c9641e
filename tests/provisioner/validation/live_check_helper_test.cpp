// The live checks as the service makes them: each request goes to the helper
// tovi-live-check on its standard input and the answer comes back on its
// standard output. Against loopback servers through the real helper (CTest
// names it in TOVI_HERMES_LIVE_CHECK_BIN), and against fake helpers that fail
// in the ways a separate program can.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "live_check/protocol.hpp"
#include "provisioner/command_runner.hpp"
#include "provisioner/validation/http_client.hpp"
#include "provisioner/validation/smtp_probe.hpp"
#include "support/scripted_http_server.hpp"
#include "support/smtp_test_servers.hpp"
#include "support/temp_dir.hpp"

namespace tovi::provisioner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::ScriptedHttpServer;
using test::ScriptedReply;
using test::ScriptedSmtpServer;
using test::SmtpPeer;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Lower case: curl lower-cases the scheme it names in an error.
constexpr const char* kSecret = "sk-secret-7";
// One scripted SMTP server echoes this password verbatim, and the test expects it back as
// <redacted>. The password also appears in the AUTH PLAIN line and in the decoded request.
constexpr const char* kPassword = "pw-SECRET-8";

// Same helper as in the in-process tests: only status and body are set.
ScriptedReply reply(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Every SMTP case targets loopback without TLS and uses the same credentials; only the port
// changes. The success text names this sender.
SmtpProbeRequest smtp_request(std::uint16_t port) {
  return {.host = "127.0.0.1",
          .port = port,
          .tls_mode = "none",
          .sender = "bot@example.test",
          .username = "mailer@example.test",
          .password = kPassword};
}

// Short limits, so stalled cases end within seconds. Single cases lower one field further.
SmtpLimits short_limits() {
  return {.connect_timeout = 2s, .io_timeout = 2s, .overall_timeout = 10s, .max_line_bytes = 4096,
          .max_reply_lines = 512};
}

// Each HTTP outcome must come back through the helper exactly as the in-process client gives it.
// The cases are raw bytes, echoed secrets, a cut body, a refused redirect, a closed port, header
// injection and a foreign scheme.
TEST(LiveCheckHelper, HttpGetAnswersAsInProcess) {
  ScriptedHttpServer server;
  // Sixteen bytes with a leading NUL and invalid UTF-8, so the explicit length is needed. They
  // check that the helper protocol carries arbitrary bytes.
  const std::string bytes("\x00\xff\xfe\x80 not UTF-8 \xc3", 16);
  server.on("/bytes", reply(200, bytes));
  server.on("/echo", reply(401, fmt::format("bad key {}, again {}", kSecret, kSecret)));
  ScriptedReply cut = reply(200, std::string(4096, 'x'));
  cut.cut_body = true;
  server.on("/cut", cut);
  // Points at "localhost", which differs from base_url's 127.0.0.1. Without a status argument the
  // case expects 302.
  server.on("/away", test::redirect_to(fmt::format("http://localhost:{}/steal", server.port())));
  std::string closed_url;
  {
    ScriptedHttpServer gone;
    closed_url = gone.base_url() + "/models";
  }

  struct Case {
    std::string name;
    std::string url;
    Headers headers;
    // 0 when a transport error is expected.
    int status;
    std::string body;
    bool body_error = false;
    bool redirect_refused = false;
    // The start of the transport error.
    std::string error = {};
  };
  const std::vector<Case> cases{
      {"raw body bytes", server.base_url() + "/bytes", {}, 200, bytes},
      {"secret sent in a header, echoed in the body as received", server.base_url() + "/echo",
       {{"Authorization", fmt::format("Bearer {}", kSecret)}}, 401,
       fmt::format("bad key {}, again {}", kSecret, kSecret)},
      {"body cut short", server.base_url() + "/cut", {}, 200, "", true},
      {"redirect to another host", server.base_url() + "/away", {}, 302, "redirected to another host", false, true},
      {"nothing listening", closed_url, {}, 0, ""},
      {"header that would split the request", server.base_url() + "/echo", {{"api-key", "k\r\nX-Evil: 1"}}, 0, "",
       false, false, "invalid value for request header 'api-key'"},
      {"a scheme other than http or https", fmt::format("{}proto://127.0.0.1/", kSecret), {}, 0, "", false, false,
       std::string(kMissingSchemeText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every call lists kSecret as a secret and allows 5 s.
    const auto result = http_get({.url = c.url, .headers = c.headers, .secrets = {kSecret}}, {.timeout = 5s});
    // For transport errors, the text must begin with the expected prefix (an empty prefix matches
    // anything) and must never contain the secret. That includes the case whose URL starts with
    // it.
    if (c.status == 0) {
      ASSERT_FALSE(result.has_value()) << result->status;
      EXPECT_FALSE(result.error().text.empty());
      EXPECT_TRUE(result.error().text.starts_with(c.error)) << result.error().text;
      EXPECT_EQ(result.error().text.find(kSecret), std::string::npos) << result.error().text;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->status, c.status);
    // In the echo case the body still holds the secret twice: bodies are returned as received.
    EXPECT_EQ(result->body, c.body);
    EXPECT_EQ(result->body_error.has_value(), c.body_error);
    EXPECT_EQ(result->redirect_refused, c.redirect_refused);
  }
  // The header went out whole.
  bool sent = false;
  // The Authorization header reached the server unaltered, since redaction only touches error
  // texts.
  for (const auto& request : server.requests()) {
    sent = sent || request.header("Authorization") == fmt::format("Bearer {}", kSecret);
  }
  EXPECT_TRUE(sent);
}

// Sends the greeting, and after the client's first line advertises AUTH PLAIN. If the client
// closes instead, it stops.
void greet(SmtpPeer& peer) {
  peer.send("220 smtp.test ESMTP\r\n");
  if (peer.read_line()) peer.send("250-smtp.test\r\n250 AUTH PLAIN\r\n");
}

TEST(LiveCheckHelper, SmtpAnswersAsInProcess) {
  // stall lowers only the per-read limit to 200 ms; trickle lowers only the overall limit to 300
  // ms.
  SmtpLimits stall = short_limits();
  stall.io_timeout = 200ms;
  SmtpLimits trickle = short_limits();
  trickle.overall_timeout = 300ms;
  struct Case {
    std::string name;
    test::SmtpScript script;
    SmtpLimits limits;
    std::optional<std::string> ok;
    std::string error = {};
  };
  const std::vector<Case> cases{
      {"login accepted",
       [](SmtpPeer& p) {
         greet(p);
         // Answers the AUTH line with 235, then the next line with 221.
         if (p.read_line()) p.send("235 ok\r\n");
         if (p.read_line()) p.send("221 bye\r\n");
       },
       short_limits(), "Validated SMTP connectivity and AUTH PLAIN authentication for sender 'bot@example.test'."},
      {"echoed password redacted",
       [](SmtpPeer& p) {
         greet(p);
         // A reply line without a status code that quotes the password back.
         if (p.read_line()) p.send(fmt::format("?? {}\r\n", kPassword));
       },
       short_limits(), std::nullopt, "SMTP response line did not start with a status code: ?? <redacted>"},
      // The limits reach the helper.
      {"stall", [](SmtpPeer& p) { p.wait_for_close(); }, stall, std::nullopt,
       "SMTP response read failed: Connection timed out"},
      {"trickle",
       [](SmtpPeer& p) {
         // Sends one "2" every 10 ms and never ends a line, so each read gets data in time. Only
         // the 300 ms overall limit ends the check. The loop stops once a send fails.
         for (int i = 0; i < 1000 && p.send("2"); ++i) std::this_thread::sleep_for(10ms);
       },
       trickle, std::nullopt, "SMTP validation timed out after 0.3 seconds."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server(c.script);
    const auto result = validate_smtp_gateway(smtp_request(server.port()), c.limits);
    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << result.error().text;
      EXPECT_EQ(*result, *c.ok);
      // The credentials travelled: "\0mailer@example.test\0pw-SECRET-8", base64.
      EXPECT_EQ(server.received().at(1), "AUTH PLAIN AG1haWxlckBleGFtcGxlLnRlc3QAcHctU0VDUkVULTg=");
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error().text, c.error);
      // The helper ran and answered, so the failure belongs to the check, not to the helper.
      EXPECT_FALSE(result.error().helper_failed);
    }
  }
}

// Fake helpers in a directory of their own; the variable points at one.
class FakeHelper : public ::testing::Test {
 protected:
  // Writes a shell script into the test's own directory. With executable set it adds owner read,
  // write and execute; otherwise the file keeps the mode write_file gave it.
  fs::path write_helper(const std::string& name, const std::string& body, bool executable = true) {
    const fs::path path = dir_ / name;
    test::write_file(path, "#!/bin/sh\n" + body + "\n");
    if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
    return path;
  }

  test::TempDir dir_;
};

// Every way a helper can fail gives a fixed text, with helper_failed set, for both HTTP and SMTP.
// The text quotes nothing the helper read or wrote.
TEST_F(FakeHelper, NoAnswerIsAnErrorThatQuotesNothing) {
  // The text for answers that are present but do not decode: an echoed request, nothing at all, a
  // cut-off object, or one with no known kind.
  const std::string unreadable(kLiveCheckUnreadableAnswer);
  struct Case {
    std::string name;
    std::string body;
    std::string error;
    bool executable = true;
  };
  const std::vector<Case> cases{
      {"missing", "", "live check helper failed: I/O error: No such file or directory (os error 2)"},
      {"not executable", "exit 0", "live check helper failed: I/O error: Permission denied (os error 13)", false},
      {"fails, request on standard error", "cat >&2; exit 3", "live check helper failed: exit code 3"},
      {"killed", "kill -9 $$", "live check helper failed: signal: 9 (SIGKILL)"},
      {"echoes the request", "cat", unreadable},
      {"says nothing", "cat >/dev/null", unreadable},
      {"cut-off answer", "printf '{\"status\":200,'", unreadable},
      {"answer of no kind", "printf '{\"status\":200}'", unreadable},
  };
  // In "fails, request on standard error" the request, secret included, goes to stderr. The error
  // still reports only the exit code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "missing" case gets a path that is never written. The others are named by their index in
    // cases.
    const fs::path helper =
        c.name == "missing" ? dir_ / "missing" : write_helper(fmt::format("helper-{}", &c - cases.data()), c.body,
                                                              c.executable);
    ScopedEnv use(std::string(kLiveCheckBinVariable), helper.string());

    // The fake helpers make no network calls, so the discard port is never contacted. The header
    // carries kSecret so that any quoting of the request would show.
    const auto http = http_get({.url = "http://127.0.0.1:9/", .headers = {{"api-key", kSecret}}, .secrets = {kSecret}},
                               {.timeout = 5s});
    ASSERT_FALSE(http.has_value());
    EXPECT_EQ(http.error().text, c.error);
    EXPECT_TRUE(http.error().helper_failed);

    const auto smtp = validate_smtp_gateway(smtp_request(9), short_limits());
    ASSERT_FALSE(smtp.has_value());
    EXPECT_EQ(smtp.error().text, c.error);
    EXPECT_TRUE(smtp.error().helper_failed);
  }
}

// The script records the argument count and arguments, stores standard input as the request, and
// answers {"ok":"fine"}. In the format string, {0} is the directory and doubled braces are literal
// braces.
TEST_F(FakeHelper, RequestGoesToStandardInputAndNeverToTheCommandLine) {
  const fs::path helper = write_helper(
      "recorder", fmt::format("printf '%s\\n' \"$#\" \"$@\" > '{0}/args'; cat > '{0}/request'; printf '{{\"ok\":\"fine\"}}'",
                              dir_.path().string()));
  ScopedEnv use(std::string(kLiveCheckBinVariable), helper.string());

  const auto result = validate_smtp_gateway(smtp_request(2525), short_limits());

  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(*result, "fine");
  // "0\n" means no arguments: $# printed 0, and "$@" expanded to nothing.
  EXPECT_EQ(test::read_file(dir_ / "args"), "0\n");
  // The stored input decodes as an SMTP check, with password, port and limits intact.
  const auto request = live_check::decode_request(test::read_file(dir_ / "request"));
  ASSERT_TRUE(request.has_value());
  const auto* smtp = std::get_if<live_check::SmtpCheck>(&*request);
  ASSERT_NE(smtp, nullptr);
  EXPECT_EQ(smtp->request.password, kPassword);
  EXPECT_EQ(smtp->request.port, 2525);
  EXPECT_EQ(smtp->limits.overall_timeout, short_limits().overall_timeout);
}

// The real helper is run directly on malformed input: not JSON, an unknown kind, missing fields, a
// one-element header pair, a negative timeout, and over 2 MiB. Each ends with exit code 2, empty
// stdout and a fixed stderr line.
TEST(LiveCheckHelper, UnreadableRequestsEndItWithoutQuotingThem) {
  const std::vector<std::string> requests{
      fmt::format("not JSON {}", kSecret),
      fmt::format(R"({{"kind":"ftp","password":"{}"}})", kSecret),
      fmt::format(R"({{"kind":"smtp","host":"127.0.0.1","password":"{}"}})", kSecret),
      fmt::format(R"({{"kind":"http_get","url":"http://127.0.0.1:9/","headers":[["a"]],"secrets":["{}"],)"
                  R"("timeout_ms":100}})",
                  kSecret),
      fmt::format(R"({{"kind":"http_get","url":"http://127.0.0.1:9/","headers":[],"secrets":["{}"],)"
                  R"("timeout_ms":-1}})",
                  kSecret),
      // Larger than any request.
      fmt::format(R"({{"kind":"http_get","url":"http://127.0.0.1:9/{}","headers":[],"secrets":["{}"],)"
                  R"("timeout_ms":100}})",
                  std::string(2 * 1024 * 1024, 'a'), kSecret),
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.substr(0, 60));
    // raw_stdout keeps the helper's stdout as bytes. No arguments are passed, matching how the
    // service calls the helper.
    const auto result = execute_command(CommandSpec::direct("test", live_check_helper_path().string(), {}), {}, 10s,
                                        OutputCapture::Full, CommandStreams{.input = request, .raw_stdout = true});
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->status, "exit code 2");
    EXPECT_EQ(result->stdout_bytes, "");
    EXPECT_EQ(result->stderr_text, "tovi-live-check: unreadable request on standard input\n");
  }
}

TEST(LiveCheckHelper, PathFromTheVariableOrBesideTheRunningProgram) {
  // /proc/self/exe is the running test program, so the default helper is the one beside it.
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "tovi-live-check";
  struct Case {
    std::optional<std::string> value;
    fs::path expected;
  };
  // An unset or whitespace-only variable falls back to beside. Any other value is used with the
  // spaces and tabs around it trimmed.
  const std::vector<Case> cases{
      {std::nullopt, beside},
      {" \t", beside},
      {"  /opt/checks/tovi-live-check ", "/opt/checks/tovi-live-check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    // A nullopt value stands for an unset variable, as the "unset" trace label shows.
    ScopedEnv env(std::string(kLiveCheckBinVariable), c.value);
    EXPECT_EQ(live_check_helper_path(), c.expected);
  }
}

}  // namespace
}  // namespace tovi::provisioner
