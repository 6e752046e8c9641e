// The SMTP check of email gateways, as the helper runs it in its own process:
// against real mail servers (aiosmtpd) in the three TLS modes, and against a
// scripted peer for replies that real servers do not send.

#include "live_check/smtp_dialogue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <sodium.h>

#include "support/smtp_test_servers.hpp"

namespace tovi::provisioner {
namespace {

using live_check::perform_smtp_probe;
using test::CertificateFiles;
using test::ScopedEnv;
using test::ScriptedSmtpServer;
using test::SmtpPeer;
using test::SmtpServerMode;
using test::SmtpTestServer;
using test::TestCertificates;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Every test server expects this user and password. Probes send them unless a case overrides the
// password.
constexpr const char* kUser = "mailer@example.test";
constexpr const char* kPassword = "pw-Secret-42";
constexpr const char* kSender = "bot@example.test";

// Standard base64 with padding, the form compared against the probe's AUTH lines.
std::string encoded(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, so
  // dropping it leaves only the encoded text.
  out.pop_back();
  return out;
}

// The AUTH PLAIN response: a NUL, the user, a NUL, the password, encoded as one blob.
// std::string("\0", 1) is needed because a "\0" literal would add nothing when concatenated.
const std::string kPlainBlob = encoded(std::string("\0", 1) + kUser + std::string("\0", 1) + kPassword);

std::string success_text(std::string_view mechanism) {
  return fmt::format("Validated SMTP connectivity and {} authentication for sender '{}'.", mechanism, kSender);
}

// Every rejected credential in these tests ends in this single message, whatever the mechanism or
// TLS mode.
const std::string kRejected = "SMTP authentication rejected: check username/password and TLS mode.";

SmtpProbeRequest probe_request(std::uint16_t port, std::string mode, std::string password = kPassword,
                               std::string host = "127.0.0.1") {
  return {.host = std::move(host),
          .port = port,
          .tls_mode = std::move(mode),
          .sender = kSender,
          .username = kUser,
          .password = std::move(password)};
}

// Quick to give up on a stall, long enough for a loaded machine otherwise.
SmtpLimits test_limits() {
  // Lines are capped at 4096 bytes and replies at 512 lines. The endless-line and endless-reply
  // cases go past them.
  return {
      .connect_timeout = 5s, .io_timeout = 5s, .overall_timeout = 20s, .max_line_bytes = 4096, .max_reply_lines = 512};
}

// Replaces each six-character "{port}" with the number. Searching again from the start terminates
// because the digits never form another placeholder.
std::string with_port(std::string text, std::uint16_t port) {
  for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}")) {
    text.replace(at, 6, std::to_string(port));
  }
  return text;
}

// The CA is made once per suite; the probe trusts it through SSL_CERT_FILE.
class SmtpProbeTest : public ::testing::Test {
 protected:
  // Suite-lifetime heap objects: created once before the first case, deleted in TearDownTestSuite.
  static void SetUpTestSuite() {
    certs_ = new TestCertificates();
    // SSL_CERT_FILE is the OpenSSL variable naming the trust file, here the suite's CA.
    trust_ = new ScopedEnv("SSL_CERT_FILE", certs_->ca_file().string());
  }
  static void TearDownTestSuite() {
    // Deleted in reverse order of creation.
    delete trust_;
    delete certs_;
  }

  static inline TestCertificates* certs_ = nullptr;
  static inline ScopedEnv* trust_ = nullptr;
};

// One real server per mode, shared by the cases of the suite.
class SmtpRealServerTest : public SmtpProbeTest {
 protected:
  // The base suite runs first, so the certificates exist and the CA is trusted before any server
  // starts.
  static void SetUpTestSuite() {
    SmtpProbeTest::SetUpTestSuite();
    const auto& cert = certs_->localhost();
    // plain_ offers its default mechanisms, while login_only_ advertises only LOGIN.
    plain_ = new SmtpTestServer({.username = kUser, .password = kPassword});
    login_only_ = new SmtpTestServer({.username = kUser, .password = kPassword, .mechanisms = {"LOGIN"}});
    starttls_ = new SmtpTestServer({.mode = SmtpServerMode::StartTls,
                                    .username = kUser,
                                    .password = kPassword,
                                    .cert_file = cert.cert_file,
                                    .key_file = cert.key_file});
    tls_ = new SmtpTestServer({.mode = SmtpServerMode::ImplicitTls,
                               .username = kUser,
                               .password = kPassword,
                               .cert_file = cert.cert_file,
                               .key_file = cert.key_file});
  }
  // Servers stop before the base suite releases the certificates they use.
  static void TearDownTestSuite() {
    delete tls_;
    delete starttls_;
    delete login_only_;
    delete plain_;
    SmtpProbeTest::TearDownTestSuite();
  }

  static inline SmtpTestServer* plain_ = nullptr;
  static inline SmtpTestServer* login_only_ = nullptr;
  static inline SmtpTestServer* starttls_ = nullptr;
  static inline SmtpTestServer* tls_ = nullptr;
};

TEST_F(SmtpRealServerTest, RealServers) {
  struct Case {
    std::string name;
    SmtpTestServer* server;
    std::string mode;
    std::string password;
    // "{port}" stands for the server's port.
    std::string expected;
    bool success;
  };
  // PLAIN wins when both are offered. A wrong password gives kRejected in each mode. Without TLS
  // against starttls_, the probe fails on the missing mechanism before any credential is sent.
  const std::vector<Case> cases{
      {"plain prefers PLAIN", plain_, "none", kPassword, success_text("AUTH PLAIN"), true},
      {"plain, LOGIN only", login_only_, "none", kPassword, success_text("AUTH LOGIN"), true},
      {"STARTTLS", starttls_, "starttls", kPassword, success_text("AUTH PLAIN"), true},
      {"implicit TLS", tls_, "tls", kPassword, success_text("AUTH PLAIN"), true},
      {"wrong password, PLAIN", plain_, "none", "wrong", kRejected, false},
      {"wrong password, LOGIN", login_only_, "none", "wrong", kRejected, false},
      {"wrong password over STARTTLS", starttls_, "starttls", "wrong", kRejected, false},
      {"STARTTLS asked of a plain server", plain_, "starttls", kPassword,
       "SMTP server 127.0.0.1:{port} does not advertise STARTTLS.", false},
      // The server offers AUTH only once TLS is on.
      {"no TLS against a STARTTLS server", starttls_, "none", kPassword,
       "SMTP server 127.0.0.1:{port} does not advertise AUTH PLAIN or LOGIN.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = perform_smtp_probe(probe_request(c.server->port(), c.mode, c.password), test_limits());
    if (c.success) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, c.expected);
    } else {
      // The streamed value is read only when the assertion fails, that is, when there was an
      // unexpected success text.
      ASSERT_FALSE(result.has_value()) << *result;
      // Expected texts hold "{port}" because each server's port is known only at run time.
      EXPECT_EQ(result.error(), with_port(c.expected, c.server->port()));
    }
  }
}

TEST_F(SmtpRealServerTest, ImplicitTlsAgainstAPlainServerFailsTheHandshake) {
  // Implicit TLS expects a handshake from the first byte, which the plain server does not provide.
  const auto result = perform_smtp_probe(probe_request(plain_->port(), "tls"), test_limits());
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), StartsWith(fmt::format("SMTP TLS handshake failed for 127.0.0.1:{}: ", plain_->port())));
}

TEST_F(SmtpRealServerTest, UntrustedCertificateFailsTheHandshake) {
  // The CA is not handed over: the trust store is a file that does not exist.
  ScopedEnv no_trust("SSL_CERT_FILE", (certs_->ca_file().parent_path() / "none.pem").string());
  // SSL_CERT_DIR is pointed away too, so the default store's directory cannot supply the CA
  // either.
  ScopedEnv no_dir("SSL_CERT_DIR", (certs_->ca_file().parent_path() / "none").string());
  struct Case {
    SmtpTestServer* server;
    const char* mode;
    const char* prefix;
  };
  // The error prefix tells implicit TLS from STARTTLS. The verify-failure text comes from OpenSSL.
  for (const Case& c : {Case{tls_, "tls", "SMTP TLS handshake failed"},
                        Case{starttls_, "starttls", "SMTP STARTTLS handshake failed"}}) {
    SCOPED_TRACE(c.mode);
    const auto result = perform_smtp_probe(probe_request(c.server->port(), c.mode), test_limits());
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error(), StartsWith(fmt::format("{} for 127.0.0.1:{}: ", c.prefix, c.server->port())));
    EXPECT_THAT(result.error(), HasSubstr("certificate verify failed"));
  }
}

// Only the first address's family is checked. Port "25" is used only for the lookup, and nothing
// connects.
bool localhost_is_ipv4_loopback() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", "25", &hints, &found) != 0) return false;
  const bool v4 = found != nullptr && found->ai_family == AF_INET;
  ::freeaddrinfo(found);
  return v4;
}

TEST_F(SmtpRealServerTest, CertificateMustNameTheConfiguredHost) {
  if (!localhost_is_ipv4_loopback()) GTEST_SKIP() << "localhost does not resolve to 127.0.0.1 first here";
  // With the suite's localhost certificate, naming the host passes verification.
  const auto named = perform_smtp_probe(probe_request(tls_->port(), "tls", kPassword, "localhost"), test_limits());
  ASSERT_TRUE(named.has_value()) << named.error();

  // A certificate naming only mail.other.test, issued from the suite's certificates, so the
  // host-name check is what fails.
  const CertificateFiles other = certs_->issue("other", "DNS:mail.other.test");
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    // The peer only starts TLS, so the failure happens in the handshake, before any SMTP line.
    ScriptedSmtpServer server([](SmtpPeer& peer) { peer.start_tls(); }, other);
    const auto result = perform_smtp_probe(probe_request(server.port(), "tls", kPassword, host), test_limits());
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error(), HasSubstr("certificate verify failed"));
    EXPECT_THAT(result.error(), HasSubstr("mismatch"));
  }
}

// --- Scripted peers ---

constexpr const char* kEhloLine = "EHLO tovi-hermes.local";

// Greets, takes EHLO and answers it with `ehlo_reply`.
void greet(SmtpPeer& peer, const std::string& ehlo_reply = "250-smtp.test\r\n250 AUTH PLAIN LOGIN\r\n") {
  peer.send("220 smtp.test ESMTP\r\n");
  // If the client hung up instead of sending EHLO, nothing more is sent.
  if (peer.read_line()) peer.send(ehlo_reply);
}

// Takes AUTH PLAIN and answers it with `reply`; then QUIT, if it comes.
void answer_plain(SmtpPeer& peer, const std::string& reply) {
  // Each step stops once read_line reports the client is gone.
  if (!peer.read_line()) return;
  peer.send(reply);
  if (peer.read_line()) peer.send("221 bye\r\n");
}

void login_exchange(SmtpPeer& peer, const std::string& final_reply) {
  // One 334 prompt answers AUTH LOGIN and the other answers the encoded user name. The final reply
  // answers the encoded password.
  for (const char* prompt : {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n"}) {
    if (!peer.read_line()) return;
    peer.send(prompt);
  }
  if (!peer.read_line()) return;
  peer.send(final_reply);
  if (peer.read_line()) peer.send("221 bye\r\n");
}

// Sends `chunk` until the client goes away (or far more than any limit allows).
void flood(SmtpPeer& peer, const std::string& chunk) {
  // send returns false once the client has closed, which ends the loop. The 10000 count bounds it
  // otherwise.
  for (int i = 0; i < 10000 && peer.send(chunk); ++i) {
  }
}

struct ScriptCase {
  std::string name;
  std::function<void(SmtpPeer&)> script;
  // "{port}" stands for the server's port.
  std::string expected;
  // By default a case is a failing probe in no-TLS mode under the normal limits.
  bool success = false;
  std::string mode = "none";
  SmtpLimits limits = test_limits();
};

void run_script_cases(const std::vector<ScriptCase>& cases, const std::optional<CertificateFiles>& tls) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh server. tls, when set, is the certificate it presents once the script
    // starts TLS.
    ScriptedSmtpServer server(c.script, tls);
    const auto result = perform_smtp_probe(probe_request(server.port(), c.mode), c.limits);
    // The lines the server received, taken after the probe has returned.
    const auto sent = server.received();
    if (c.success) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, c.expected);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error(), with_port(c.expected, server.port()));
      // A failed check hangs up without QUIT.
      EXPECT_EQ(std::ranges::count(sent, std::string("QUIT")), 0);
    }
  }
}

TEST_F(SmtpProbeTest, RepliesAndDialogue) {
  // With a 200ms read limit, a silent peer fails quickly.
  SmtpLimits stall_limits = test_limits();
  stall_limits.io_timeout = 200ms;
  // The normal read limit with a 300ms overall limit. A peer sending a byte every 10ms keeps each
  // read alive but runs out the overall clock.
  SmtpLimits trickle_limits = test_limits();
  trickle_limits.overall_timeout = 300ms;

  // "25" is too short for a status code. "+12" still reads as code 12 and fails the 220 check. A
  // continuation line with no final line ends the same way as a bare close.
  const std::vector<ScriptCase> cases{
      {"greeting too short", [](SmtpPeer& p) { p.send("25\r\n"); }, "SMTP response line was too short: 25"},
      // The third byte is only part of a character.
      {"greeting cuts a character", [](SmtpPeer& p) { p.send("2\xe2\x82\xac ok\r\n"); },
       "SMTP response line was too short: 2\xe2\x82\xac ok"},
      {"greeting without a code", [](SmtpPeer& p) { p.send("hi there\r\n"); },
       "SMTP response line did not start with a status code: hi there"},
      {"greeting not UTF-8", [](SmtpPeer& p) { p.send("220 \xff\r\n"); },
       "SMTP response read failed: stream did not contain valid UTF-8"},
      {"plus-signed code", [](SmtpPeer& p) { p.send("+12 odd\r\n"); },
       "SMTP server 127.0.0.1:{port} did not send a ready greeting (expected 220, got 12)."},
      {"no service", [](SmtpPeer& p) { p.send("554 No service\r\n"); },
       "SMTP server 127.0.0.1:{port} did not send a ready greeting (expected 220, got 554)."},
      {"closed before greeting", [](SmtpPeer&) {}, "SMTP server closed the connection unexpectedly."},
      {"closed inside a reply", [](SmtpPeer& p) { p.send("220-smtp.test\r\n220-more"); },
       "SMTP server closed the connection unexpectedly."},
      {"EHLO refused",
       [](SmtpPeer& p) {
         p.send("220 smtp.test\r\n");
         p.read_line();
         // The probe reports the EHLO status, not a rejection.
         p.send("502 no\r\n");
       },
       "SMTP EHLO failed with status 502."},
      {"bare 250 ends the EHLO reply", [](SmtpPeer& p) { greet(p, "250\r\n"); },
       "SMTP server 127.0.0.1:{port} does not advertise AUTH PLAIN or LOGIN."},
      {"AUTH prefix is case-sensitive", [](SmtpPeer& p) { greet(p, "250-smtp.test\r\n250 auth PLAIN\r\n"); },
       "SMTP server 127.0.0.1:{port} does not advertise AUTH PLAIN or LOGIN."},
      {"only the first AUTH line counts",
       [](SmtpPeer& p) { greet(p, "250-smtp.test\r\n250-AUTH CRAM-MD5\r\n250 AUTH PLAIN\r\n"); },
       "SMTP server 127.0.0.1:{port} does not advertise AUTH PLAIN or LOGIN."},
      {"mechanism words are upper-cased",
       [](SmtpPeer& p) {
         // The AUTH prefix must be upper case, but the mechanism words are upper-cased before
         // matching, so "login" selects LOGIN.
         greet(p, "250-smtp.test\r\n250 AUTH login\r\n");
         login_exchange(p, "235 ok\r\n");
       },
       success_text("AUTH LOGIN"), true},
      {"AUTH PLAIN answered 454",
       [](SmtpPeer& p) {
         greet(p);
         // A 454 to AUTH PLAIN is reported by its status, not as a rejected password.
         answer_plain(p, "454 4.7.0 try later\r\n");
       },
       "SMTP AUTH PLAIN failed with status 454."},
      {"AUTH LOGIN without a prompt",
       [](SmtpPeer& p) {
         greet(p, "250 AUTH LOGIN\r\n");
         p.read_line();
         // A 504 instead of the first 334 prompt.
         p.send("504 not here\r\n");
       },
       "SMTP AUTH LOGIN did not prompt for credentials (status 504)."},
      {"AUTH LOGIN refuses the user name",
       [](SmtpPeer& p) {
         greet(p, "250 AUTH LOGIN\r\n");
         p.read_line();
         p.send("334 VXNlcm5hbWU6\r\n");
         p.read_line();
         // A 535 after the user name is reported as the user name being refused, not as kRejected.
         p.send("535 no such user\r\n");
       },
       "SMTP AUTH LOGIN did not accept the staged username (status 535)."},
      {"AUTH LOGIN answered 454",
       [](SmtpPeer& p) {
         greet(p, "250 AUTH LOGIN\r\n");
         // A 454 after the password is a status failure, while the 534 in the next case maps to
         // kRejected.
         login_exchange(p, "454 later\r\n");
       },
       "SMTP AUTH LOGIN failed with status 454."},
      {"AUTH LOGIN answered 534",
       [](SmtpPeer& p) {
         greet(p, "250 AUTH LOGIN\r\n");
         login_exchange(p, "534 weak\r\n");
       },
       kRejected},
      {"hang-up instead of answering QUIT",
       [](SmtpPeer& p) {
         greet(p);
         p.read_line();
         p.send("235 ok\r\n");
         // Credentials were already accepted, so hanging up instead of answering QUIT keeps the
         // success.
         p.reset();
       },
       success_text("AUTH PLAIN"), true},
      {"QUIT answered with nonsense",
       [](SmtpPeer& p) {
         greet(p);
         p.read_line();
         p.send("235 ok\r\n");
         // A QUIT answer without a status code is tolerated as well.
         if (p.read_line()) p.send("bye\r\n");
       },
       success_text("AUTH PLAIN"), true},
      {"echoed credentials are redacted",
       [](SmtpPeer& p) {
         greet(p);
         // Echoes the client's AUTH PLAIN line plus the password. Both the blob and the plain
         // password come back as <redacted>.
         if (const auto line = p.read_line()) p.send(fmt::format("?? {} {}\r\n", *line, kPassword));
       },
       "SMTP response line did not start with a status code: ?? AUTH PLAIN <redacted> <redacted>"},
      {"echoed LOGIN password is redacted",
       [](SmtpPeer& p) {
         greet(p, "250 AUTH LOGIN\r\n");
         for (int i = 0; i < 2; ++i) {
           p.read_line();
           p.send("334 go\r\n");
         }
         // Two prompts are answered, then the third line, the encoded password, is echoed back.
         if (const auto line = p.read_line()) p.send(fmt::format("?? {}\r\n", *line));
       },
       "SMTP response line did not start with a status code: ?? <redacted>"},
      {"endless reply",
       [](SmtpPeer& p) {
         // An empty EHLO reply lets the 250- continuation lines that follow run past 512 lines.
         greet(p, "");
         std::string lines;
         for (int i = 0; i < 64; ++i) lines += "250-x\r\n";
         flood(p, lines);
       },
       "SMTP response has too many lines"},
      {"endless line",
       [](SmtpPeer& p) {
         // An open greeting line followed by 8192-byte chunks with no line end goes past the
         // 4096-byte cap.
         p.send("220 ");
         flood(p, std::string(8192, 'a'));
       },
       "SMTP response line too long"},
      {"stall", [](SmtpPeer& p) { p.wait_for_close(); }, "SMTP response read failed: Connection timed out", false,
       "none", stall_limits},
      {"trickle",
       [](SmtpPeer& p) {
         // Each single "2" arrives within the read limit, but no line ever completes. The 300ms
         // overall limit shows as 0.3 seconds.
         for (int i = 0; i < 1000 && p.send("2"); ++i) std::this_thread::sleep_for(10ms);
       },
       "SMTP validation timed out after 0.3 seconds.", false, "none", trickle_limits},
      {"STARTTLS refused",
       [](SmtpPeer& p) {
         greet(p, "250-smtp.test\r\n250 STARTTLS\r\n");
         p.read_line();
         // A 454 to STARTTLS is reported with the server's address.
         p.send("454 TLS not available\r\n");
       },
       "SMTP STARTTLS failed for 127.0.0.1:{port} with status 454.", false, "starttls"},
      // Lower-case capability; a line smuggled in after the 220 must not be
      // read as the server's answer to the EHLO sent over TLS.
      {"STARTTLS upgrade",
       [](SmtpPeer& p) {
         greet(p, "250-smtp.test\r\n250 starttls\r\n");
         // The script checks for the exact STARTTLS command, and after the handshake for a
         // repeated EHLO. Any other line ends it and fails the case.
         if (p.read_line() != "STARTTLS") return;
         p.send("220 go ahead\r\n554 smuggled\r\n");
         if (!p.start_tls() || p.read_line() != kEhloLine) return;
         p.send("250-smtp.test\r\n250 AUTH PLAIN\r\n");
         answer_plain(p, "235 ok\r\n");
       },
       success_text("AUTH PLAIN"), true, "starttls"},
      // The server takes STARTTLS and then never answers the ClientHello.
      {"STARTTLS handshake stalls",
       [](SmtpPeer& p) {
         greet(p, "250-smtp.test\r\n250 STARTTLS\r\n");
         // After the 220 nothing is sent, so the client's handshake waits. The read limit gives
         // "would block" here, and the overall limit gives the timeout in the next case.
         if (p.read_line() && p.send("220 go ahead\r\n")) p.wait_for_close();
       },
       "SMTP STARTTLS handshake failed for 127.0.0.1:{port}: the TLS handshake would block.", false, "starttls",
       stall_limits},
      {"STARTTLS handshake stalls past the overall limit",
       [](SmtpPeer& p) {
         greet(p, "250-smtp.test\r\n250 STARTTLS\r\n");
         if (p.read_line() && p.send("220 go ahead\r\n")) p.wait_for_close();
       },
       "SMTP validation timed out after 0.3 seconds.", false, "starttls", trickle_limits},
      {"implicit TLS handshake stalls", [](SmtpPeer& p) { p.wait_for_close(); },
       "SMTP TLS handshake failed for 127.0.0.1:{port}: Connection timed out", false, "tls", stall_limits},
      {"implicit TLS hang-up instead of answering QUIT",
       [](SmtpPeer& p) {
         // In implicit TLS the handshake comes before the greeting.
         if (!p.start_tls()) return;
         greet(p);
         p.read_line();
         p.send("235 ok\r\n");
         p.reset();
       },
       success_text("AUTH PLAIN"), true, "tls"},
  };
  run_script_cases(cases, certs_->localhost());
}

TEST_F(SmtpProbeTest, SendsTheDialogueInOrder) {
  ScriptedSmtpServer server([](SmtpPeer& p) {
    // LOGIN is listed before PLAIN, yet PLAIN is chosen and its response rides on the AUTH line
    // itself.
    greet(p, "250-smtp.test greets you\r\n250-SIZE 1000\r\n250 AUTH LOGIN PLAIN\r\n");
    answer_plain(p, "235 ok\r\n");
  });
  const auto result = perform_smtp_probe(probe_request(server.port(), "none"), test_limits());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_THAT(server.received(), ::testing::ElementsAre(kEhloLine, "AUTH PLAIN " + kPlainBlob, std::string("QUIT")));

  ScriptedSmtpServer login([](SmtpPeer& p) {
    greet(p, "250 AUTH LOGIN\r\n");
    login_exchange(p, "235 ok\r\n");
  });
  ASSERT_TRUE(perform_smtp_probe(probe_request(login.port(), "none"), test_limits()).has_value());
  // LOGIN sends the user and the password as separate base64 lines after the command.
  EXPECT_THAT(login.received(),
              ::testing::ElementsAre(kEhloLine, "AUTH LOGIN", encoded(kUser), encoded(kPassword), std::string("QUIT")));
}

TEST_F(SmtpProbeTest, RefusedConnectionNamesTheServer) {
  // A port that was just free: nothing listens there.
  std::uint16_t port = 0;
  {
    // The temporary server is destroyed at the end of the statement, freeing its port for the
    // refused connect.
    port = ScriptedSmtpServer([](SmtpPeer&) {}).port();
  }
  const auto refused = perform_smtp_probe(probe_request(port, "none"), test_limits());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), fmt::format("SMTP connection failed for 127.0.0.1:{}: Connection refused", port));
}

// --- Pure helpers ---

TEST(SmtpCapabilities, TakesEachLineAfterItsCodeAndSeparator) {
  // Each line loses its first four characters, code and separator, and is trimmed. A line left
  // empty, like "250-", or too short, like "25", is dropped.
  const SmtpResponse reply{.lines = {"250-smtp.test greets you", "250-  SIZE 1000  ", "250-", "25", "250 AUTH PLAIN"},
                           .code = 250};
  EXPECT_EQ(smtp_capabilities(reply), (std::vector<std::string>{"smtp.test greets you", "SIZE 1000", "AUTH PLAIN"}));
}

TEST(SmtpAuthMechanism, PicksPlainOverLoginFromTheFirstAuthLine) {
  struct Case {
    std::vector<std::string> capabilities;
    std::string_view expected;
  };
  // PLAIN beats LOGIN in either order. Words are matched whole and case-insensitively after a
  // case-sensitive "AUTH" and whitespace, tabs included. Only the first AUTH line is read, and no
  // match gives an empty view.
  const std::vector<Case> cases{
      {{"smtp.test", "AUTH LOGIN PLAIN"}, "PLAIN"},
      {{"AUTH login"}, "LOGIN"},
      {{"AUTH  CRAM-MD5\tLogin"}, "LOGIN"},
      {{"AUTH XPLAIN LOGINX"}, ""},
      {{"auth PLAIN"}, ""},
      {{"AUTH=PLAIN"}, ""},
      {{"AUTH CRAM-MD5", "AUTH PLAIN"}, ""},
      {{"SIZE 1000"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.capabilities));
    EXPECT_EQ(smtp_auth_mechanism(c.capabilities), c.expected);
  }
}

}  // namespace
}  // namespace tovi::provisioner
