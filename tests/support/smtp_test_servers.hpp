#pragma once

// Mail servers for the tests of the SMTP check, all on 127.0.0.1 with a free
// port of their own.
//
// SmtpTestServer: a real SMTP server (aiosmtpd, run by Debian's
// /usr/bin/python3 from tests/support/smtp_servers.py) that accepts AUTH PLAIN
// and AUTH LOGIN for exactly one user name and password. A plain-mode server
// needs nothing else:
//
//   #include "support/smtp_test_servers.hpp"
//
//   tovi::test::SmtpTestServer smtp({.username = "bot@example.test", .password = "pw-1"});
//   // Talk to 127.0.0.1, port smtp.port(), TLS mode "none". A wrong password
//   // is answered with 535.
//
// Starting one costs a Python start-up (~0.2 s); share it across a suite
// (SetUpTestSuite) where the cases allow. The server dies with the object, and
// also with the test binary should that crash.
//
// The TLS modes need a certificate: TestCertificates makes a throw-away CA and
// server certificates with the openssl command. A client trusts the CA only
// when told, e.g. through SSL_CERT_FILE (see ScopedEnv).
//
// ScriptedSmtpServer: a socket server that plays a conversation written in
// C++ by the test, for replies no real server sends.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tovi::test {

enum class SmtpServerMode {
  // No TLS; AUTH offered on the clear connection.
  Plain,
  // STARTTLS offered and required before AUTH.
  StartTls,
  // TLS from the first byte (SMTPS).
  ImplicitTls,
};

struct SmtpServerOptions {
  SmtpServerMode mode = SmtpServerMode::Plain;
  std::string username;
  std::string password;
  // The AUTH mechanisms advertised ("PLAIN", "LOGIN"); empty means both.
  std::vector<std::string> mechanisms{};
  // PEM certificate chain and key; required for the TLS modes.
  std::filesystem::path cert_file{};
  std::filesystem::path key_file{};
};

class SmtpTestServer {
 public:
  // Throws std::runtime_error when the server does not come up.
  explicit SmtpTestServer(const SmtpServerOptions& options);

  std::uint16_t port() const { return port_; }

 private:
  std::unique_ptr<RunningProgram> program_;
  std::uint16_t port_ = 0;
};

struct CertificateFiles {
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};

// A CA made for one test suite, in a directory of its own.
class TestCertificates {
 public:
  // Throws std::runtime_error when openssl fails.
  TestCertificates();

  // The CA certificate, PEM, to hand to a client as its trust store.
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  // Signed by the CA for IP 127.0.0.1 and DNS localhost.
  const CertificateFiles& localhost() const { return localhost_; }
  // Signed by the CA for `subject_alt_names` (OpenSSL syntax, e.g. "DNS:mail.example.test").
  CertificateFiles issue(const std::string& name, const std::string& subject_alt_names) const;

 private:
  TempDir dir_;
  CertificateFiles localhost_;
};

// The server's side of one scripted connection.
class SmtpPeer {
 public:
  SmtpPeer(int fd, const CertificateFiles* tls);
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  // Sends the bytes as they stand, in one write where the socket allows. False
  // once the client has gone.
  bool send(std::string_view bytes);
  // The next line from the client without its line ending; nullopt when the
  // client closed, broke the line off, or sent nothing for five seconds.
  std::optional<std::string> read_line();
  // Answers the TLS handshake the client starts now; bytes already read and
  // not yet taken by read_line are dropped. False when it fails.
  bool start_tls();
  // Waits until the client closes the connection (five seconds at most).
  void wait_for_close();
  // Closes at once with a TCP reset.
  void reset();

  // Every line read so far.
  const std::vector<std::string>& received() const { return received_; }

 private:
  // Bytes from the socket or the TLS layer; 0 on close, -1 on error or time-out.
  ssize_t receive(char* buf, std::size_t len);

  int fd_;
  const CertificateFiles* tls_;
  struct Tls;
  std::unique_ptr<Tls> ssl_;
  std::string buffer_;
  std::vector<std::string> received_;
};

using SmtpScript = std::function<void(SmtpPeer&)>;

// Accepts one connection and plays `script` on it on a thread of its own; the
// connection is closed when the script returns. `tls` is what start_tls()
// presents.
class ScriptedSmtpServer {
 public:
  explicit ScriptedSmtpServer(SmtpScript script, std::optional<CertificateFiles> tls = std::nullopt);
  ~ScriptedSmtpServer();
  ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
  ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits for the script to end, then gives every line the client sent.
  std::vector<std::string> received();

 private:
  void serve();
  void finish();

  SmtpScript script_;
  std::optional<CertificateFiles> tls_;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace tovi::test
