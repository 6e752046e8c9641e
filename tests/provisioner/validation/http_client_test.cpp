// The HTTP client of the live checks, as the helper runs it in its own
// process, against a scripted server on loopback: headers, status classes,
// redirects kept within the named origin, time limit, broken bodies and the
// redaction of secrets.

#include "live_check/http_fetch.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/process.hpp"
#include "support/scripted_http_server.hpp"
#include "support/temp_dir.hpp"

namespace tovi::provisioner {
namespace {

using namespace std::chrono_literals;
using live_check::perform_http_get;
using test::ScriptedHttpServer;
using test::ScriptedReply;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A 300 ms limit for cases that either fail at once or answer at once. It also keeps the
// stalled-server test far shorter than that server's 5 s stall.
const HttpClientOptions kShort{.timeout = 300ms};

// Builds a scripted reply with only status and body set. Every other ScriptedReply field keeps its
// default, so there is no stall, no cut body and no raw bytes.
ScriptedReply reply(int status, std::string body = {}) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Packs one GET request. The secrets list names values that the tests below expect never to appear
// in an error text.
HttpGetRequest get(std::string url, Headers headers = {}, std::vector<std::string> secrets = {}) {
  return HttpGetRequest{.url = std::move(url), .headers = std::move(headers), .secrets = std::move(secrets)};
}

// Headers the server saw, without the Host line that HTTP/1.1 requires.
Headers without_host(const Headers& headers) {
  // The comparisons below are exact, so the Host line that the client adds must be dropped first.
  Headers out;
  for (const auto& header : headers) {
    if (header.first != "Host") out.push_back(header);
  }
  return out;
}

// Each listed header set must reach the server exactly, in its order, with nothing added but Host.
// The empty case proves that no default header slips in.
TEST(HttpClient, SendsExactlyTheListedHeadersInOrder) {
  ScriptedHttpServer server;
  server.on("/models", reply(200, "ok"));
  const std::vector<Headers> cases{
      {{"Accept", "application/json"}, {"Authorization", "Bearer k1"}, {"User-Agent", "tovi-test/1"}},
      {{"x-goog-api-key", "k2"}, {"Accept", "application/json"}},
      // Nothing listed: not even curl's own "Accept: */*".
      {},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // The query string must survive unchanged into the request target.
    const auto result = perform_http_get(get(server.base_url() + "/models?x=1", cases[i]));
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->body, "ok");
    // The server keeps every request across passes, so back() is the one just made.
    const auto seen = server.requests().back();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/models?x=1");
    // Vector equality checks order, values and the absence of extra headers all at once.
    EXPECT_EQ(without_host(seen.headers), cases[i]);
  }
}

// Header values or URLs with CR, LF or NUL must be refused before any byte reaches the server.
TEST(HttpClient, LineBreaksInHeadersOrUrlAreRefusedBeforeSending) {
  ScriptedHttpServer server;
  const std::string key_with_header = "k\r\nX-Evil: 1";
  // The explicit length of 6 keeps the bytes after the NUL. Built from the literal alone, the
  // string would stop at "k".
  const std::string key_with_nul("k\0tail", 6);
  for (const auto& key : {key_with_header, key_with_nul}) {
    // Each key is also listed as a secret. The expected error names only the header, never its
    // value.
    const auto result = perform_http_get(get(server.base_url() + "/", {{"api-key", key}}, {key}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "invalid value for request header 'api-key'");
  }
  // CRLF in the path would end this request and start a second one, GET /b, on the same
  // connection.
  const auto split_url = perform_http_get(get(server.base_url() + "/a HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET /b"));
  ASSERT_FALSE(split_url.has_value());
  // Checked once, after all three refused calls: none of them reached the server.
  EXPECT_TRUE(server.requests().empty());
}

// Every status, 4xx and 5xx included, comes back as a value rather than an error. 399 and 400 mark
// the boundary where is_http_error turns true.
TEST(HttpClient, StatusFromFourHundredIsAnHttpError) {
  ScriptedHttpServer server;
  for (const int status : {200, 204, 304, 399, 400, 401, 404, 500}) {
    SCOPED_TRACE(status);
    // 204 and 304 carry no body in HTTP, so they are scripted empty.
    server.on("/s", reply(status, status == 204 || status == 304 ? "" : fmt::format("body {}", status)));
    const auto result = perform_http_get(get(server.base_url() + "/s"));
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->status, status);
    EXPECT_EQ(result->is_http_error(), status >= 400);
    EXPECT_FALSE(result->body_error.has_value());
    EXPECT_FALSE(result->redirect_refused);
  }
}

// Same-origin redirects are followed in both forms: a relative Location with 301, and an absolute
// one with 307 that carries a query.
TEST(HttpClient, FollowsRedirectsWithinTheOriginAndKeepsHeaders) {
  ScriptedHttpServer server;
  server.on("/start", test::redirect_to("/middle", 301));
  server.on("/middle", test::redirect_to(server.base_url() + "/end?page=2", 307));
  server.on("/end", reply(200, "done"));
  const Headers headers{{"Accept", "application/json"}, {"api-key", "k"}};

  const auto result = perform_http_get(get(server.base_url() + "/start", headers));

  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "done");
  const auto seen = server.requests();
  // One request each for /start, /middle and /end.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].target, "/end?page=2");
  // Every hop, not just the first, carried the caller's headers, the api-key included.
  for (const auto& request : seen) EXPECT_EQ(without_host(request.headers), headers);
}

// Each target differs from the server's origin in exactly one part: port, host name or scheme. The
// refused redirect comes back as the 308 itself.
TEST(HttpClient, RedirectToAnotherOriginIsNotFollowed) {
  ScriptedHttpServer server;
  ScriptedHttpServer elsewhere;
  elsewhere.on("/steal", reply(200, "got it"));
  const std::vector<std::string> targets{
      elsewhere.base_url() + "/steal",                              // another port
      fmt::format("http://localhost:{}/steal", server.port()),     // another host name
      fmt::format("https://127.0.0.1:{}/steal", server.port()),    // another scheme
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    // Registers /models anew on each pass, pointing it at the next target.
    server.on("/models", test::redirect_to(target, 308));
    const auto result = perform_http_get(get(server.base_url() + "/models", {{"Authorization", "Bearer k"}}), kShort);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->status, 308);
    EXPECT_TRUE(result->redirect_refused);
    // A refused redirect counts as an HTTP error although 308 is below 400, and its body is
    // replaced by a fixed text.
    EXPECT_TRUE(result->is_http_error());
    EXPECT_EQ(result->body, "redirected to another host");
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  // One request per target; none of the redirects was followed.
  EXPECT_EQ(server.requests().size(), targets.size());
}

// Five redirects are allowed; the sixth makes the call fail.
TEST(HttpClient, FollowsAtMostFiveRedirects) {
  ScriptedHttpServer server;
  // /r0 through /r4 each point to the next, so reaching /r5 takes exactly five redirects.
  for (int i = 0; i < 5; ++i) server.on(fmt::format("/r{}", i), test::redirect_to(fmt::format("/r{}", i + 1)));
  server.on("/r5", reply(200, "five"));
  server.on("/loop", test::redirect_to("/loop"));

  const auto five = perform_http_get(get(server.base_url() + "/r0"));
  ASSERT_TRUE(five.has_value()) << five.error().text;
  EXPECT_EQ(five->body, "five");

  const auto loop = perform_http_get(get(server.base_url() + "/loop"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().text, "Maximum (5) redirects followed");
  // Six requests for /r0 to /r5. The loop also makes six: the first request plus five followed
  // redirects, before the sixth redirect is refused.
  EXPECT_EQ(server.requests().size(), 6u + 6u);
}

// The server stalls 5 s before answering, while the limit is 300 ms.
TEST(HttpClient, NoStatusWithinTheTimeLimitIsATransportError) {
  ScriptedHttpServer server;
  ScriptedReply slow = reply(200, "late");
  slow.stall = 5s;
  server.on("/slow", slow);

  const auto result = perform_http_get(get(server.base_url() + "/slow"), kShort);

  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().text.find("timed out"), std::string::npos) << result.error().text;
  // The timeout text must not quote the URL.
  EXPECT_EQ(result.error().text.find(server.base_url()), std::string::npos);
}

// A port that has just been freed stands in for an unreachable server; the garbage reply stands in
// for a garbled one.
TEST(HttpClient, UnreachableOrGarbledServerIsATransportError) {
  // A port that was just free: nothing listens there.
  std::string closed_url;
  {
    ScriptedHttpServer gone;
    // The server is destroyed at the end of this block, so nothing listens on its port afterwards.
    closed_url = gone.base_url() + "/models";
  }
  ScriptedHttpServer server;
  ScriptedReply garbage;
  // Bytes that are not a status line, so no HTTP status can be parsed.
  garbage.raw = "this is not http\r\n\r\n";
  server.on("/garbage", garbage);

  for (const auto& url : {closed_url, server.base_url() + "/garbage"}) {
    SCOPED_TRACE(url);
    const auto result = perform_http_get(get(url), kShort);
    ASSERT_FALSE(result.has_value());
    // Only a non-empty text is required; the exact wording is left to the client.
    EXPECT_FALSE(result.error().text.empty());
  }
}

// A truncated body, and one over the size limit, both keep the status and return a value. The body
// is emptied and body_error is set.
TEST(HttpClient, BodyThatEndsEarlyIsABodyErrorNotATransportError) {
  ScriptedHttpServer server;
  ScriptedReply cut = reply(200, std::string(4096, 'x'));
  cut.cut_body = true;
  server.on("/cut", cut);
  // One byte more than kHttpMaxBodyBytes.
  server.on("/huge", reply(200, std::string(kHttpMaxBodyBytes + 1, 'y')));

  for (const std::string path : {"/cut", "/huge"}) {
    SCOPED_TRACE(path);
    const auto result = perform_http_get(get(server.base_url() + path));
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->status, 200);
    // Whatever part of the body did arrive is discarded, not returned.
    EXPECT_TRUE(result->body.empty());
    ASSERT_TRUE(result->body_error.has_value());
    EXPECT_FALSE(result->body_error->empty());
  }
}

// Bodies come back unredacted. The secret list holds an empty string and "sk-123", a prefix of
// "sk-123456"; neither may change the body.
TEST(HttpClient, BodiesComeAsReceivedAndErrorsWithoutSecrets) {
  ScriptedHttpServer server;
  server.on("/echo", reply(401, "bad key sk-123 (sk-123456), token t9k"));

  // The caller compares what the server sent, and redacts what it shows.
  const auto echoed = perform_http_get(get(server.base_url() + "/echo", {}, {"sk-123", "", "sk-123456", "t9k"}));
  ASSERT_TRUE(echoed.has_value()) << echoed.error().text;
  EXPECT_EQ(echoed->body, "bad key sk-123 (sk-123456), token t9k");

  // Nothing of the URL is quoted when its scheme is refused.
  const auto refused = perform_http_get(get("hunter2proto://127.0.0.1/", {}, {"hunter2"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, kMissingSchemeText);
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
  test::TempDir dir;
  test::write_file(dir / "secret.txt", "file contents");
  ScriptedHttpServer server;
  server.on("/to-file", test::redirect_to("file://" + (dir / "secret.txt").string()));
  server.on("/v1/models", reply(200, "listing"));
  const std::string address = fmt::format("127.0.0.1:{}", server.port());

  // Without "http://" or "https://" curl would guess plain HTTP and send the
  // key in the clear: nothing at all is sent.
  for (const auto& url : {"file://" + (dir / "secret.txt").string(), "ftp://" + address + "/",
                          "gopher://" + address + "/", address + "/v1/models", "//" + address + "/v1/models",
                          "http:/" + address + "/v1/models", " http://" + address + "/v1/models",
                          "localhost:" + std::to_string(server.port()) + "/v1/models"}) {
    // The cases cover other schemes, no scheme, a scheme-relative URL, a single slash, a leading
    // space and a host:port form. Every one gets the same fixed text.
    SCOPED_TRACE(url);
    const auto result =
        perform_http_get(get(url, {{"Authorization", "Bearer sk-clear"}}, {"sk-clear"}), kShort);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "URL must start with https:// or http://; nothing was sent");
  }
  // Not one of the eight URLs produced a request.
  EXPECT_TRUE(server.requests().empty());

  // The scheme is matched without regard to case.
  for (const auto& scheme : {"HTTP://", "Http://"}) {
    const auto result = perform_http_get(get(scheme + address + "/v1/models"), kShort);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->status, 200);
  }

  const auto redirected = perform_http_get(get(server.base_url() + "/to-file"), kShort);
  ASSERT_TRUE(redirected.has_value()) << redirected.error().text;
  EXPECT_TRUE(redirected->redirect_refused);
  EXPECT_EQ(redirected->body, "redirected to another host");
}

TEST(HttpClient, CertificatesAreVerified) {
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl command";
  test::TempDir dir;
  // Makes a P-256 key with no passphrase (-nodes) and a certificate valid for one day. The
  // certificate is in no trust store the client uses.
  const auto made = test::run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:P-256", "-nodes", "-keyout", (dir / "key.pem").string(),
                                       "-out", (dir / "cert.pem").string(), "-days", "1", "-subj", "/CN=127.0.0.1"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // Port 0 lets the system choose the port. -www answers every request with a status page.
  test::RunningProgram tls({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                            (dir / "cert.pem").string(), "-key", (dir / "key.pem").string(), "-www"});
  // "ACCEPT 127.0.0.1:{port}", written as one line.
  const auto out = tls.wait_for_output("ACCEPT", 10s);
  ASSERT_TRUE(out.has_value());
  const auto colon = out->find(':', out->find("ACCEPT"));
  const auto eol = out->find('\n', colon);
  ASSERT_NE(eol, std::string::npos) << *out;
  const std::string port = out->substr(colon + 1, eol - colon - 1);

  // A longer limit, so the TLS handshake has time to fail on the certificate rather than time out.
  const auto result =
      perform_http_get(get(fmt::format("https://127.0.0.1:{}/", port)), HttpClientOptions{.timeout = 5s});

  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().text.find("certificate"), std::string::npos) << result.error().text;
}

}  // namespace
}  // namespace tovi::provisioner
