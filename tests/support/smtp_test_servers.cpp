/*
 * Starts and drives the mail servers the SMTP tests talk to. SmtpTestServer launches the Python
 * SMTP script as a child process and learns its port from the first line it prints, while
 * TestCertificates runs the openssl command to make a CA and then certificates signed by it.
 * ScriptedSmtpServer binds a loopback socket, accepts one connection on a thread of its own and
 * hands it to the test's script as an SmtpPeer, which reads lines and can switch the connection to
 * TLS partway through. The peer's lines are copied into the server only when the script returns,
 * so received() joins the thread before reading them.
 */
#include "support/smtp_test_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#ifndef TOVI_TEST_SUPPORT_DIR
#error "TOVI_TEST_SUPPORT_DIR must name tests/support"
#endif

namespace tovi::test {

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr std::chrono::seconds kStartWait{20};
// A script waiting on a client that went quiet gives up after this.
constexpr timeval kPeerTimeout{5, 0};
// How long serve() waits for a client before giving up with nothing received; finish() cuts this
// wait short through the wake pipe.
constexpr int kAcceptTimeoutMs = 10000;

// Maps each mode to the --mode value passed to smtp_servers.py; the trailing return covers values
// outside the three enumerators.
const char* mode_name(SmtpServerMode mode) {
  switch (mode) {
    case SmtpServerMode::Plain: return "plain";
    case SmtpServerMode::StartTls: return "starttls";
    case SmtpServerMode::ImplicitTls: return "tls";
  }
  return "plain";
}

// Runs the openssl command with args appended; a non-zero exit becomes a runtime_error naming
// args.front(), so args must not be empty, and carrying result.err.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kOpenssl};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult result = run_program(argv);
  if (result.exit_code != 0) {
    throw std::runtime_error(fmt::format("openssl {} failed: {}", args.front(), result.err));
  }
}

}  // namespace

// --- SmtpTestServer ---

SmtpTestServer::SmtpTestServer(const SmtpServerOptions& options) {
  std::vector<std::string> argv{kPython,        TOVI_TEST_SUPPORT_DIR "/smtp_servers.py",
                                "--mode",       mode_name(options.mode),
                                "--user",       options.username,
                                "--password",   options.password,
                                "--parent-pid", std::to_string(::getpid())};
  if (!options.mechanisms.empty()) {
    std::string list;
    // Joins the mechanisms with commas, e.g. {"PLAIN", "LOGIN"} gives "PLAIN,LOGIN"; with an empty
    // list the flag is left out altogether.
    for (const auto& m : options.mechanisms) list += (list.empty() ? "" : ",") + m;
    argv.insert(argv.end(), {"--mechanisms", list});
  }
  // Only the TLS modes pass --cert and --key, so a plain-mode server never looks at cert_file or
  // key_file.
  if (options.mode != SmtpServerMode::Plain) {
    argv.insert(argv.end(), {"--cert", options.cert_file.string(), "--key", options.key_file.string()});
  }
  program_ = std::make_unique<RunningProgram>(argv);
  // Blocks up to kStartWait for the first newline of output; without one in time, out holds
  // nothing and the constructor throws below.
  const auto out = program_->wait_for_output("\n", kStartWait);
  const auto at = out ? out->find("port=") : std::string::npos;
  if (at == std::string::npos) {
    throw std::runtime_error("the SMTP test server did not start (are /usr/bin/python3 and python3-aiosmtpd there?)");
  }
  // Parses the digits after "port=", e.g. "port=40123\n" gives 40123, since stoul stops at the
  // first non-digit.
  port_ = static_cast<std::uint16_t>(std::stoul(out->substr(at + 5)));
}

// --- TestCertificates ---

TestCertificates::TestCertificates() {
  // EC keys: made in milliseconds, unlike RSA.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           (dir_ / "ca.key").string(), "-out", ca_file().string(), "-days", "2", "-subj", "/CN=Tovi Test CA"});
  // The CA is made first because issue() signs with ca.key and ca.pem.
  localhost_ = issue("localhost", "IP:127.0.0.1,DNS:localhost");
}

// Writes an extension file that limits the result to a non-CA server certificate with the given
// SANs, makes a fresh EC key and CSR with CN=name, then signs the CSR with the CA for two days;
// files land in the CA's directory as name.pem and name.key.
CertificateFiles TestCertificates::issue(const std::string& name, const std::string& subject_alt_names) const {
  CertificateFiles files{dir_ / (name + ".pem"), dir_ / (name + ".key")};
  const auto csr = dir_ / (name + ".csr");
  const auto ext = dir_ / (name + ".ext");
  write_file(ext, fmt::format("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
                              "subjectAltName={}\n",
                              subject_alt_names));
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           files.key_file.string(), "-out", csr.string(), "-subj", "/CN=" + name});
  // A fixed -CAserial file with -CAcreateserial keeps the serial numbers of successive issue()
  // calls distinct.
  openssl({"x509", "-req", "-in", csr.string(), "-CA", ca_file().string(), "-CAkey", (dir_ / "ca.key").string(),
           "-CAcreateserial", "-CAserial", (dir_ / "ca.srl").string(), "-days", "2", "-extfile", ext.string(), "-out",
           files.cert_file.string()});
  return files;
}

// --- SmtpPeer ---

struct SmtpPeer::Tls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // SSL_free and SSL_CTX_free accept null, so a start_tls() that failed halfway still frees what
  // it made.
  ~Tls() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
};

// Both time-outs bound every blocking read, write and handshake to kPeerTimeout, so a silent
// client cannot hold the script forever.
SmtpPeer::SmtpPeer(int fd, const CertificateFiles* tls) : fd_(fd), tls_(tls) {
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &kPeerTimeout, sizeof kPeerTimeout);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &kPeerTimeout, sizeof kPeerTimeout);
}

// Frees the TLS state before closing the socket it wraps; reset() sets fd_ to -1, so the socket is
// closed only once.
SmtpPeer::~SmtpPeer() {
  ssl_.reset();
  if (fd_ >= 0) ::close(fd_);
}

// Loops until every byte is written, since SSL_write and send may take fewer bytes than offered;
// MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE on the plain path.
bool SmtpPeer::send(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    ssize_t n = 0;
    if (ssl_) {
      n = SSL_write(ssl_->ssl, bytes.data(), static_cast<int>(bytes.size()));
    } else {
      n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
    }
    // Zero or a negative count, once EINTR has been retried, means the client is gone or the send
    // time-out passed.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

ssize_t SmtpPeer::receive(char* buf, std::size_t len) {
  if (fd_ < 0) return -1;
  if (ssl_) {
    const int n = SSL_read(ssl_->ssl, buf, static_cast<int>(len));
    // Folds SSL_read into recv's convention: an orderly TLS close reads as 0, any other failure as
    // -1.
    return n > 0 ? n : (SSL_get_error(ssl_->ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, len, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Serves lines from buffer_ first and reads from the connection only when no newline is buffered;
// a trailing CR is stripped, so CRLF and bare LF both end a line, and each returned line is also
// kept in received_.
std::optional<std::string> SmtpPeer::read_line() {
  for (;;) {
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      received_.push_back(line);
      return line;
    }
    char chunk[4096];
    const ssize_t n = receive(chunk, sizeof chunk);
    // Bytes after the last newline stay in buffer_; a close or time-out mid-line yields nullopt
    // and they are never returned.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool SmtpPeer::start_tls() {
  if (tls_ == nullptr || fd_ < 0) return false;
  // Plain-text bytes read ahead are dropped so nothing sent before the handshake is taken as TLS
  // data.
  buffer_.clear();
  ssl_ = std::make_unique<Tls>();
  ssl_->ctx = SSL_CTX_new(TLS_server_method());
  if (ssl_->ctx == nullptr || SSL_CTX_use_certificate_chain_file(ssl_->ctx, tls_->cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ssl_->ctx, tls_->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Clears OpenSSL's per-thread error queue so this failure leaves nothing behind for later
    // OpenSSL calls on this thread.
    ERR_clear_error();
    return false;
  }
  ssl_->ssl = SSL_new(ssl_->ctx);
  SSL_set_fd(ssl_->ssl, fd_);
  // SSL_accept blocks through the whole handshake, bounded by the socket time-outs set in the
  // constructor.
  if (SSL_accept(ssl_->ssl) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

// Reads and discards until receive reports close, error or the five-second time-out.
void SmtpPeer::wait_for_close() {
  char chunk[4096];
  while (receive(chunk, sizeof chunk) > 0) {
  }
}

void SmtpPeer::reset() {
  if (fd_ < 0) return;
  // SO_LINGER on with a zero time makes close() send a TCP reset instead of an orderly FIN.
  const linger abort_on_close{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ssl_.reset();
  ::close(fd_);
  // With fd_ at -1, later send and receive calls fail at once and the destructor does not close
  // again.
  fd_ = -1;
}

// --- ScriptedSmtpServer ---

ScriptedSmtpServer::ScriptedSmtpServer(SmtpScript script, std::optional<CertificateFiles> tls)
    : script_(std::move(script)), tls_(std::move(tls)) {
  // Binding port 0 on loopback lets the kernel choose a free port, which getsockname then reads
  // back.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 4) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_fd_, O_CLOEXEC) != 0) {
    throw std::runtime_error("scripted SMTP server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // The thread starts last, once every member serve() reads is set.
  thread_ = std::thread([this] { serve(); });
}

ScriptedSmtpServer::~ScriptedSmtpServer() {
  // The join in finish() comes before closing the descriptors the serving thread polls.
  finish();
  ::close(listen_fd_);
  ::close(wake_fd_[0]);
  ::close(wake_fd_[1]);
}

// The joinable check makes repeated calls, e.g. received() and then the destructor, do nothing
// after the first.
void ScriptedSmtpServer::finish() {
  if (!thread_.joinable()) return;
  // Only a server still waiting for its client listens to this.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_[1], "x", 1);
  thread_.join();
}

std::vector<std::string> ScriptedSmtpServer::received() {
  // received_ is written by the serving thread, so it is read only after the join.
  finish();
  return received_;
}

void ScriptedSmtpServer::serve() {
  // Writes to a client that has gone must fail, not raise SIGPIPE; blocking it
  // for this thread leaves the rest of the process alone.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
  int ready = 0;
  do {
    // Waits for a client or the wake pipe, up to kAcceptTimeoutMs, retrying when a signal
    // interrupts.
    ready = ::poll(fds, 2, kAcceptTimeoutMs);
  } while (ready < 0 && errno == EINTR);
  // On time-out, error or a wake, no connection is taken and received_ stays empty.
  if (ready <= 0 || fds[1].revents != 0) return;
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // The peer owns fd and closes it when it leaves scope, right after the script returns.
  SmtpPeer peer(fd, tls_ ? &*tls_ : nullptr);
  script_(peer);
  received_ = peer.received();
}

}  // namespace tovi::test
