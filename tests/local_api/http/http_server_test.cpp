// The server through real sockets: routing, headers, body refusals, keep-alive.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <thread>

#include "local_api/handler_adapters.hpp"
#include "local_api/http/server.hpp"
#include "local_api/write_access.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

using namespace tovi::test;
using namespace tovi::api;

// Every answer must carry these headers, and in this order; the helper below compares the order in
// which they appear against this list.
const std::vector<std::string> kSecurityHeaders = {
    "cache-control",  "pragma", "x-content-type-options", "referrer-policy", "cross-origin-opener-policy",
    "cross-origin-resource-policy", "origin-agent-cluster"};

// The seven headers in order, with their values, and nothing replacing them.
void expect_security_headers(const ClientResponse& r) {
  // Keeps only the security headers, in the order the response lists them. Other headers between
  // them do not matter, but a repeated one makes an eighth entry and fails the comparison.
  std::vector<std::string> seen;
  for (const auto& name : r.header_names()) {
    if (std::find(kSecurityHeaders.begin(), kSecurityHeaders.end(), name) != kSecurityHeaders.end()) {
      seen.push_back(name);
    }
  }
  EXPECT_EQ(seen, kSecurityHeaders);
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("pragma"), "no-cache");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(r.header("cross-origin-opener-policy"), "same-origin");
  EXPECT_EQ(r.header("cross-origin-resource-policy"), "same-origin");
  EXPECT_EQ(r.header("origin-agent-cluster"), "?1");
  // Neither of these may be sent on any answer.
  EXPECT_FALSE(r.header("content-security-policy"));
  EXPECT_FALSE(r.header("x-frame-options"));
}

TEST(HttpServer, HealthzAnswers204WithHeadersAndNoBody) {
  TestServer server;
  auto client = server.client();
  // The query string is not part of route matching, so this still reaches /healthz.
  auto r = client.get("/healthz?probe=1");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.header("content-length"));
  expect_security_headers(r);
}

TEST(HttpServer, UnmatchedPathsWithoutInterfaceAre404AndWrongMethodsAre405) {
  TestServer server;
  auto client = server.client();
  // Near misses of real routes, such as a trailing slash or a truncated name, are not matched.
  // This TestServer has no setup UI directory, so / and /index.html are 404 too.
  for (const char* path : {"/", "/healthz/", "/api/v1/install/progres", "/index.html"}) {
    auto r = client.get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "") << path;
    expect_security_headers(r);
  }
  // A known path with a method none of its routes take gives 405, and allow lists the methods that
  // are taken, HEAD with GET.
  auto r = client.request("POST", "/healthz");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("allow"), "GET,HEAD");
  expect_security_headers(r);
  // HEAD is answered by the GET route without a body, streams included.
  auto head = client.request("HEAD", "/api/v1/install/progress");
  EXPECT_EQ(head.status, 200);
  // The HEAD answer must not claim a length of 0, though no body follows it.
  EXPECT_NE(head.header("content-length"), "0");
  EXPECT_EQ(client.request("HEAD", "/api/v1/install/progress/stream").header("content-type"), "text/event-stream");
  // The same connection still serves a GET after both HEAD answers, so no body bytes were left on
  // it.
  EXPECT_EQ(client.get("/healthz").status, 204);
}

TEST(HttpServer, ServesManyRequestsOnOneConnection) {
  TestServer server;
  auto client = server.client();
  for (int i = 0; i < 20; ++i) {
    // Even i asks for progress (200) and odd i asks for /healthz (204).
    EXPECT_EQ(client.get(i % 2 ? "/healthz" : "/api/v1/install/progress").status, i % 2 ? 204 : 200);
  }
  // Pipelined: both requests sent before either answer is read.
  client.send_raw("GET /healthz HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n"
                  "GET /api/v1/install/progress HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
  // Answers come back in the order the requests were sent.
  EXPECT_EQ(client.read_response().status, 204);
  EXPECT_EQ(client.read_response().status, 200);
}

TEST(HttpServer, MalformedRequestIsRefusedAndClosed) {
  TestServer server;
  auto client = server.client();
  client.send_raw("NOT A REQUEST\r\n\r\n");
  auto r = client.read_response();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "");
  expect_security_headers(r);
  EXPECT_TRUE(client.closed_by_server());
}

// Only a body whose last coding is chunked has a known end; any other would
// leave its bytes to be read as the next request.
TEST(HttpServer, BodyWithoutFinalChunkedCodingIsRefusedAndClosed) {
  TestServer server;
  // A complete request placed where the body would be. If the server treated the codings below as
  // leaving no body, it would answer this as a second request.
  const std::string smuggled = "GET /healthz HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
  // The last case sends two transfer-encoding lines, which together read "chunked, gzip", so
  // chunked is again not the last coding.
  for (const char* codings : {"gzip", "identity", "chunked, gzip", "chunked\r\ntransfer-encoding: gzip"}) {
    auto client = server.client();
    client.send_raw(std::string("POST /api/v1/install/start HTTP/1.1\r\nhost: 127.0.0.1\r\ntransfer-encoding: ") +
                    codings + "\r\n\r\n" + smuggled);
    auto r = client.read_response();
    EXPECT_EQ(r.status, 400) << codings;
    EXPECT_EQ(r.body, "") << codings;
    expect_security_headers(r);
    EXPECT_TRUE(client.closed_by_server()) << codings;
  }
  // Chunked last: the body ends where the chunks say, and the next request follows.
  auto client = server.client();
  // "gzip, chunked" ends in chunked: a 2-byte chunk "{}" and then the zero-size chunk end the
  // body, and the smuggled request follows.
  client.send_raw("POST /api/v1/install/start HTTP/1.1\r\nhost: 127.0.0.1\r\ntransfer-encoding: gzip, chunked\r\n\r\n"
                  "2\r\n{}\r\n0\r\n\r\n" + smuggled);
  EXPECT_EQ(client.read_response().status, 401);  // no write header
  // The bytes after the final chunk are read as a request of their own and answered.
  EXPECT_EQ(client.read_response().status, 204);
}

std::string get_with_headers(std::string_view path, std::string_view header_lines,
                             std::string_view version = "HTTP/1.1") {
  // Request line, then the given header lines (each ending in \r\n), then the empty line. For
  // example, ("/healthz", "Host: x\r\n") gives "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n".
  return "GET " + std::string(path) + " " + std::string(version) + "\r\n" + std::string(header_lines) + "\r\n";
}

void expect_host_refused(const ClientResponse& r) {
  EXPECT_EQ(r.status, 421);
  EXPECT_EQ(r.body, R"({"error":"request host is not allowed"})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  expect_security_headers(r);
}

// A page whose own name was rebound to this device's address sends that
// name as Host: only names of this device are served.
TEST(HostHeader, OnlyNamesOfThisDeviceAreServed) {
  // The configured names use mixed case and a trailing dot, and the host-name file holds "Tovi-Pi"
  // with a newline. The cases show that case and one trailing dot on either side do not matter.
  TestServer server({.allowed_hosts = {"Setup.Example.", "other.lan"}});
  write_file(server.service().recovery().hostname_path, "Tovi-Pi\n");
  // Pairs of a Host value and whether it is served. Allowed are IP literals with or without a
  // port, bracketed IPv6, localhost, the device name alone or with .local, and the configured
  // names. Refused are any of these with a suffix added, .local on a configured name, unbracketed
  // or unclosed IPv6, a bracketed name, a bad port and an empty host. An empty port after the
  // colon is allowed.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8081", true},
      {"192.168.1.20:80", true},
      {"[::1]", true},
      {"[::1]:8081", true},
      {"[fe80::1]:8081", true},
      {"localhost", true},
      {"LocalHost:8081", true},
      {"localhost.", true},
      {"tovi-pi", true},
      {"TOVI-PI.local", true},
      {"tovi-pi.local.:8081", true},
      {"setup.example", true},
      {"setup.EXAMPLE.:9000", true},
      {"other.lan", true},
      {"evil.example", false},
      {"evil.example:8081", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"tovi-pi.evil.example", false},
      {"tovi-pi.lan", false},
      {"setup.example.local", false},
      {"::1", false},
      {"[::1", false},
      {"[tovi-pi]", false},
      {"127.0.0.1:80a", false},
      {"tovi-pi:", true},
      {"", false},
  };
  for (const auto& [host, allowed] : cases) {
    SCOPED_TRACE(host);
    auto client = server.client();
    client.send_raw(get_with_headers("/healthz", "Host: " + std::string(host) + "\r\n"));
    auto r = client.read_response();
    // An allowed host is answered normally; only refusals are checked for closing.
    if (allowed) {
      EXPECT_EQ(r.status, 204);
      continue;
    }
    expect_host_refused(r);
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST(HostHeader, CheckedBeforeRoutingOnEveryPath) {
  // A UI directory with one page, so paths served from it are among those checked.
  TempDir ui;
  write_file(ui / "index.html", "<html></html>");
  TestServer server({.setup_ui_dir = ui.path()});
  const char* paths[] = {"/healthz", "/api/v1/device/status", "/api/v1/install/progress/stream", "/index.html",
                         "/some/page"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    auto client = server.client();
    client.send_raw(get_with_headers(path, "Host: evil.example\r\n"));
    expect_host_refused(client.read_response());
  }
  // A writing request is refused before its body is decoded or its guard runs.
  auto client = server.client();
  // The write header is present and the body is not JSON, yet the answer is 421 rather than 401 or
  // 400: the host check runs first.
  client.send_raw("PUT /api/v1/setup/draft HTTP/1.1\r\nHost: evil.example\r\nx-tovi-local-write: setup-ui\r\n"
                  "content-type: application/json\r\ncontent-length: 7\r\n\r\n{nope}");
  expect_host_refused(client.read_response());
  EXPECT_TRUE(client.closed_by_server());
  // The refused write created no draft file.
  EXPECT_FALSE(std::filesystem::exists(server.draft_path()));
}

TEST(HostHeader, Http11NeedsExactlyOneHostAndHttp10MayHaveNone) {
  TestServer server;
  struct Case {
    std::string version;
    std::string headers;
    int status;
    std::string body;
  };
  // HTTP/1.1 needs exactly one Host line, so none or two gives 400. HTTP/1.0 is served without
  // one, but a Host it does send is still checked.
  const Case cases[] = {
      {"HTTP/1.1", "", 400, ""},
      {"HTTP/1.1", "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", 400, ""},
      {"HTTP/1.0", "", 204, ""},
      {"HTTP/1.0", "Host: 127.0.0.1\r\n", 204, ""},
      {"HTTP/1.0", "Host: evil.example\r\n", 421, R"({"error":"request host is not allowed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.headers);
    auto client = server.client();
    client.send_raw(get_with_headers("/healthz", c.headers, c.version));
    auto r = client.read_response();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    expect_security_headers(r);
    // The 400 answers have no body and so no content-type.
    if (c.status == 400) {
      EXPECT_FALSE(r.header("content-type"));
    }
    // Every refusal, 400 or 421, closes the connection.
    if (c.status != 204) {
      EXPECT_TRUE(client.closed_by_server());
    }
  }
}

TEST(HostHeader, FollowsTheDeviceBeingRenamed) {
  TestServer server;
  const auto path = server.service().recovery().hostname_path;
  // A new connection per call, so each check sees the host name as it is at that moment.
  const auto status_for = [&](const std::string& host) {
    auto client = server.client();
    client.send_raw(get_with_headers("/healthz", "Host: " + host + "\r\n"));
    return client.read_response().status;
  };
  // No host-name file: the built-in names only.
  EXPECT_EQ(status_for("tovi-pi.local"), 421);
  EXPECT_EQ(status_for("localhost"), 204);

  write_file(path, "tovi-pi\n");
  EXPECT_EQ(status_for("tovi-pi.local"), 204);
  EXPECT_EQ(status_for("tovi-pi"), 204);

  // Renamed the usual way: a new file moved over the old one.
  write_file(path.parent_path() / "hostname.new", "kitchen\n");
  // The rename puts a new file at the path; the old name is refused right after.
  std::filesystem::rename(path.parent_path() / "hostname.new", path);
  EXPECT_EQ(status_for("tovi-pi.local"), 421);
  EXPECT_EQ(status_for("kitchen.local"), 204);

  // Rewritten in place.
  write_file(path, "den\n");
  EXPECT_EQ(status_for("kitchen.local"), 421);
  EXPECT_EQ(status_for("den.local"), 204);

  // Once the file is gone, only the built-in names remain.
  std::filesystem::remove(path);
  EXPECT_EQ(status_for("den.local"), 421);
}

// A JSON route like the real writing routes, to exercise body decoding.
struct Probe {
  std::string name;
};

}  // namespace

template <>
struct tovi::json::Decoder<Probe> {
  // Decoding fails on a missing name, a repeated name or a non-string name; the 422 cases below
  // expect these messages.
  static Probe decode(const Node& n) { return {n.object().required<std::string>("name")}; }
};

namespace {

class BodyRefusals : public ::testing::Test {
 protected:
  // One service in the fixture's temp dir and a router holding only /probe, served on a loopback
  // port by two loops.
  void SetUp() override {
    service_.emplace(dir_ / "state.json", dir_ / "draft.json", dir_ / "secrets.json", dir_ / "progress.json",
                     std::nullopt);
    Router r;
    r.add("PUT", "/probe", BodyKind::Json,
          json_handler<Probe>(*service_, [](const LocalApiService& s, const HttpRequest& req, Probe p) {
            // The write guard runs inside the handler, after decoding, so every body refusal below
            // comes before the 401 the guard would give.
            if (auto ok = require_write_access(s, req); !ok) return error_response(ok.error());
            return HttpResponse::text(200, "hello " + p.name);
          }));
    SocketAddress loopback;
    loopback.bytes = {127, 0, 0, 1};
    server_ = std::move(*HttpServer::bind(loopback, std::move(r), HostCheck()));
    server_->start(2);
  }

  HttpClient client() { return HttpClient(server_->port()); }

  TempDir dir_;
  // Members are destroyed in reverse order: server_ first, then the service its handler refers to,
  // then the directory.
  std::optional<LocalApiService> service_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(BodyRefusals, PlainTextAnswersBeforeTheHandlerRuns) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    int status;
    std::string text_prefix;
  };
  // A missing or non-JSON content type gives 415. A body that does not parse, including an empty
  // one, gives 400 followed by the parser's message. JSON that is not a Probe gives 422.
  const Case cases[] = {
      {std::nullopt, R"({"name":"x"})", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", R"({"name":"x"})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/jsonx", R"({"name":"x"})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "{nope", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"nam":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `name`"},
      {"application/json", R"({"name":"x","name":"y"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `name`"},
      {"application/json", R"({"name":1})", 422,
       "Failed to deserialize the JSON body into the target type: name: invalid type: integer `1`, expected a string"},
  };
  // One connection for all cases, so each refusal must also leave it ready for the next request.
  auto c = client();
  for (const auto& test : cases) {
    HeaderList headers;  // no write header: the refusal must still come first
    if (test.content_type) headers.emplace_back("content-type", *test.content_type);
    auto r = c.request("PUT", "/probe", headers, test.body);
    EXPECT_EQ(r.status, test.status) << test.body;
    // Body refusals are plain text, unlike the guard's JSON errors.
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r.body.starts_with(test.text_prefix)) << r.body;
    expect_security_headers(r);
  }
}

TEST_F(BodyRefusals, AcceptedJsonTypesReachTheGuardAndHandler) {
  auto c = client();
  // Parameters, letter case and a +json suffix are all accepted as JSON.
  for (const char* type : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                           "application/vnd.tovi+json"}) {
    auto r = c.request("PUT", "/probe", {{"content-type", type}}, R"({"name":"x"})");
    // Each accepted type gets through decoding to the guard, which refuses for lack of the write
    // header.
    EXPECT_EQ(r.status, 401) << type;
    EXPECT_EQ(r.body, R"({"error":"missing local setup write header"})");
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  HeaderList headers = write_headers();
  headers.emplace_back("content-type", "application/json");
  // Fields a Probe does not have are ignored.
  EXPECT_EQ(c.request("PUT", "/probe", headers, R"({"name":"x","extra":[1]})").body, "hello x");
}

TEST_F(BodyRefusals, BodyLimitIs65536Bytes) {
  // {"name":"xxx..."} padded to exact sizes.
  const auto body_of = [](std::size_t size) {
    // The framing is 11 bytes: {"name":" is 9 and "} is 2, so body_of(65536) is exactly 65536
    // bytes long.
    return R"({"name":")" + std::string(size - 11, 'x') + R"("})";
  };
  HeaderList headers = write_headers();
  headers.emplace_back("content-type", "application/json");
  auto c = client();
  auto ok = c.request("PUT", "/probe", headers, body_of(65536));
  // Exactly the limit is served; one byte more gets 413.
  EXPECT_EQ(ok.status, 200);
  auto big = c.request("PUT", "/probe", headers, body_of(65537));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
  expect_security_headers(big);
  // The unread rest of the body makes the connection unusable; it is closed.
  EXPECT_TRUE(c.closed_by_server());

  // A chunked body is limited the same way, and 100-continue is honoured.
  auto c2 = client();
  const std::string chunked_body = body_of(70000);
  std::string raw = "PUT /probe HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                    "x-tovi-local-write: setup-ui\r\ntransfer-encoding: chunked\r\nexpect: 100-continue\r\n\r\n";
  char size[16];
  // The chunk size is written in hex: 70000 becomes 11170.
  std::snprintf(size, sizeof size, "%zx", chunked_body.size());
  raw += std::string(size) + "\r\n" + chunked_body + "\r\n0\r\n\r\n";
  c2.send_raw(raw);
  // The size is known only as the chunk arrives, and going past the limit still gives 413.
  EXPECT_EQ(c2.read_response().status, 413);
}

// A handler answering from its own thread may drop its last handle on the
// answer only after the server is gone; nothing of the server's may be left
// in it (the sanitizer build catches a use of the freed server).
TEST(HttpServer, AnswerDroppedAfterTheServerIsGone) {
  // Set only after the server's scope has ended, to keep the answering thread, and its copy of
  // respond, alive until then.
  std::promise<void> server_gone;
  std::thread late;
  {
    Router r;
    r.add("GET", "/late", BodyKind::None, [&](HttpRequest&, Responder respond) {
      // The thread takes its own copy of respond, answers, then waits, so that copy is destroyed
      // only when the thread ends.
      late = std::thread([respond, gone = server_gone.get_future()]() mutable {
        respond(HttpResponse::text(200, "late"));
        gone.wait();
      });
    });
    SocketAddress loopback;
    loopback.bytes = {127, 0, 0, 1};
    auto server = std::move(*HttpServer::bind(loopback, std::move(r), HostCheck()));
    server->start(2);
    HttpClient client(server->port());
    // The answer arrives while the server exists; the server is destroyed at the closing brace
    // while the thread still holds respond.
    EXPECT_EQ(client.get("/late").body, "late");
  }
  // Only now does the thread finish and drop its handle.
  server_gone.set_value();
  late.join();
}

// Answers given later from another thread, between ones given at once, each
// reach their own request on a keep-alive connection.
TEST(HttpServer, LaterAnswersOnOneConnectionStayWithTheirRequests) {
  std::vector<std::thread> answering;
  {
    Router r;
    int next = 0;
    // n is taken per request in the order the routes run, so the four /later requests answer
    // "later 0" to "later 3".
    r.add("GET", "/later", BodyKind::None, [&](HttpRequest&, Responder respond) {
      answering.emplace_back([respond, n = next++] {
        // Long enough that the connection is waiting for the answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        respond(HttpResponse::text(200, "later " + std::to_string(n)));
      });
    });
    r.add("GET", "/now", BodyKind::None, answer_now([](HttpRequest&) { return HttpResponse::text(200, "now"); }));
    SocketAddress loopback;
    loopback.bytes = {127, 0, 0, 1};
    auto server = std::move(*HttpServer::bind(loopback, std::move(r), HostCheck()));
    // One loop serves the connection, so the immediate answers and the ones from other threads all
    // go through it.
    server->start(1);
    HttpClient client(server->port());
    int later = 0;
    for (const std::string path : {"/later", "/later", "/now", "/later", "/now", "/now", "/later"}) {
      const std::string wanted = path == "/now" ? "now" : "later " + std::to_string(later++);
      EXPECT_EQ(client.get(path).body, wanted) << path;
    }
  }
  // Every thread has answered before its reply was read, so joining them here after the server is
  // gone only waits for the threads to exit.
  for (auto& t : answering) t.join();
}

// Programs that provisioning starts must not inherit the listener or a client
// connection: one left running would keep the port bound.
TEST(HttpServerSockets, ListenerAndConnectionsAreCloseOnExec) {
  TestServer server;
  auto c = server.client();
  ASSERT_EQ(c.get("/healthz").status, 204);

  int server_sockets = 0;
  // The listener and the accepted connection share the server's local port; the client's end has a
  // port of its own and is skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) != server.port()) continue;
    ++server_sockets;
    // Each such descriptor has FD_CLOEXEC set.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  // At least two, so neither the listener nor the connection was missed.
  EXPECT_GE(server_sockets, 2);  // the listener and the accepted connection
}

}  // namespace
