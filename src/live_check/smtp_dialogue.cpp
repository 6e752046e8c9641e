/*
 * Runs one SMTP login check: resolve the host, connect within the connect time-out, start TLS at
 * once or after STARTTLS as the mode asks, read the greeting, send EHLO, authenticate with PLAIN
 * or LOGIN, then QUIT. Connection owns the socket, the TLS session and the dialogue's clock; each
 * socket read and write re-arms the kernel time-out from the per-operation limit and the overall
 * deadline. OpenSSL reaches the socket only through a custom BIO whose callbacks call into the
 * Connection stored as its data, so the time limits hold inside the handshake too.
 * perform_smtp_probe builds the connection, runs the dialogue, turns a passed deadline into a
 * fixed time-out text and otherwise redacts the password's encodings from the error.
 */
#include "live_check/smtp_dialogue.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/redaction.hpp"
#include "common/utf8.hpp"

namespace tovi::live_check {

using common::base64;
using common::redact_secrets;
using provisioner::kSmtpClientHostName;
using provisioner::SmtpLimits;
using provisioner::SmtpProbeRequest;
using provisioner::SmtpReplyReader;
using provisioner::SmtpResponse;
using provisioner::smtp_auth_mechanism;
using provisioner::smtp_capabilities;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Both 534 and 535, from either mechanism, become this one text.
constexpr std::string_view kAuthRejected = "SMTP authentication rejected: check username/password and TLS mode.";

template <typename... Args>
std::unexpected<std::string> failure(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(fmt::format(format, std::forward<Args>(args)...));
}

std::string errno_text(int code) { return std::error_code(code, std::system_category()).message(); }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool iequals(std::string_view a, std::string_view b) {
  // ASCII-only case folding; strings of different length never compare equal.
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

bool is_ip_literal(const std::string& host) {
  // An in6_addr is large enough for either family's binary form; only the return value matters.
  in6_addr buf{};
  return ::inet_pton(AF_INET, host.c_str(), &buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// The description of the TLS library's first queued error; the queue is left
// empty, as it is per thread and shared with everything else on it.
std::string take_ssl_error() {
  // ERR_peek_error gives the oldest queued code without removing it; the clear then drops it and
  // everything after it.
  const unsigned long code = ERR_peek_error();
  ERR_clear_error();
  if (code == 0) return {};
  char text[256] = "";
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The socket of one dialogue and the dialogue's clock: every single read and
// write waits at most the per-operation limit, and never past the overall
// deadline. Once TLS is on, reads and writes go through it; OpenSSL itself
// reaches the socket only through this class (see socket_bio_method), so its
// writes carry MSG_NOSIGNAL too and a peer that has gone cannot raise SIGPIPE.
class Connection {
 public:
  // A zero SO_RCVTIMEO or SO_SNDTIMEO would mean no time-out at all, so the per-operation limit is
  // at least 1 ms. The overall deadline runs from construction, so name resolution counts against
  // it.
  explicit Connection(const SmtpLimits& limits)
      : io_timeout_(std::max(limits.io_timeout, milliseconds(1))), deadline_(Clock::now() + limits.overall_timeout) {}
  ~Connection() {
    // SSL_free also frees the BIO attached by start_tls, whose data points at this object, so it
    // goes before the socket is closed.
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The connect time-out, cut short by the overall deadline. The error is the
  // system's description.
  std::expected<void, std::string> connect(const addrinfo& address, milliseconds timeout);
  std::expected<void, std::string> set_socket_timeouts();

  // Bytes read (0 at the end of the stream) or the description of the failure.
  std::expected<std::size_t, std::string> read(char* buf, std::size_t len);
  std::expected<void, std::string> write_all(std::string_view bytes);

  struct HandshakeError {
    std::string text;
    // Set when OpenSSL reported WANT_READ or WANT_WRITE, that is, when the socket's time-out ran
    // out rather than the peer failing the handshake.
    bool would_block = false;
  };
  // Lays TLS over the connection; the certificate must be valid for `host`.
  std::expected<void, HandshakeError> start_tls(SSL_CTX* ctx, const std::string& host);

  bool deadline_passed() const { return deadline_passed_; }

  // For the BIO: plain socket I/O with the time limits. -1 on failure, with
  // the reason kept for the error text.
  ssize_t raw_recv(char* buf, std::size_t len);
  ssize_t raw_send(const char* data, std::size_t len);
  bool at_eof() const { return eof_; }
  // The last raw_recv or raw_send failed because its time-out ran out: the
  // peer did not answer in time, which may be tried again.
  bool timed_out() const { return timed_out_; }

 private:
  // Sets the socket's time-out for the next operation; false (and the reason
  // kept) when the overall deadline has already passed.
  bool arm(int option, microseconds& current);
  void note_failure(int error);
  // What failed in a TLS call that returned `ret`.
  std::string tls_failure(int ret);

  microseconds io_timeout_;
  Clock::time_point deadline_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  // The time-outs currently set on the socket; 0 means not yet set, so the first arm always calls
  // setsockopt.
  microseconds read_limit_{0};
  microseconds write_limit_{0};
  // Whether the last armed limit was the time left to the deadline rather than io_timeout_; a
  // time-out under such a limit means the deadline itself has passed.
  bool limit_from_deadline_ = false;
  bool deadline_passed_ = false;
  bool eof_ = false;
  bool timed_out_ = false;
  // errno of the last failure, reset to 0 at the start of read, write_all and start_tls;
  // tls_failure falls back on it when OpenSSL queued nothing.
  int last_error_ = 0;
};

// A time-out is reported to OpenSSL as a retry, as its own socket BIO does for
// EAGAIN: a handshake the server stalls then ends with SSL_ERROR_WANT_READ
// (or WRITE) and is told apart from one the server broke off.
int bio_write(BIO* bio, const char* data, int len) {
  // Retry flags are cleared first so one left from an earlier call is not taken as this call's.
  BIO_clear_retry_flags(bio);
  auto& connection = *static_cast<Connection*>(BIO_get_data(bio));
  const ssize_t n = connection.raw_send(data, static_cast<std::size_t>(len));
  if (n < 0 && connection.timed_out()) BIO_set_retry_write(bio);
  return n < 0 ? -1 : static_cast<int>(n);
}

int bio_read(BIO* bio, char* buf, int len) {
  BIO_clear_retry_flags(bio);
  auto& connection = *static_cast<Connection*>(BIO_get_data(bio));
  const ssize_t n = connection.raw_recv(buf, static_cast<std::size_t>(len));
  // Any other failure sets no retry flag, so OpenSSL treats it as fatal; a 0 from raw_recv passes
  // through as end of stream.
  if (n < 0 && connection.timed_out()) BIO_set_retry_read(bio);
  return n < 0 ? -1 : static_cast<int>(n);
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    // Writes go straight to the socket, so a flush has nothing to do and reports success; other
    // commands answer 0.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return static_cast<Connection*>(BIO_get_data(bio))->at_eof() ? 1 : 0;
    default: return 0;
  }
}

int bio_create(BIO* bio) {
  // Marked initialised at creation; the Connection pointer is attached later by start_tls.
  BIO_set_init(bio, 1);
  return 1;
}

// Made once: BIO type indices are a small, process-wide supply.
BIO_METHOD* socket_bio_method() {
  // A function-local static is initialised once even with concurrent callers. A failed
  // BIO_meth_new leaves nullptr cached, which start_tls checks for.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tovi smtp socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
    }
    return m;
  }();
  return method;
}

std::expected<void, std::string> Connection::connect(const addrinfo& address, milliseconds timeout) {
  // Opened non-blocking so that connect can be bounded by poll; SOCK_CLOEXEC keeps the descriptor
  // from programs started later.
  fd_ = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol);
  if (fd_ < 0) return std::unexpected(errno_text(errno));
  if (::connect(fd_, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(errno_text(errno));
    // The wait ends at the connect time-out or the overall deadline, whichever is sooner; a tie
    // counts as the deadline.
    const auto until = std::min(Clock::now() + timeout, deadline_);
    for (;;) {
      // Rounded up so that 0.3 ms left waits 1 ms instead of polling with 0 and spinning.
      const auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
      if (left.count() <= 0) {
        if (until == deadline_) deadline_passed_ = true;
        return std::unexpected(errno_text(ETIMEDOUT));
      }
      pollfd pending{fd_, POLLOUT, 0};
      // On EINTR or a poll that timed out the loop recomputes what is left, and the check above
      // ends it once nothing is.
      const int ready = ::poll(&pending, 1, static_cast<int>(left.count()));
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return std::unexpected(errno_text(errno));
    }
    int error = 0;
    socklen_t len = sizeof error;
    // Writability only says the attempt finished; SO_ERROR holds whether it succeeded, for example
    // ECONNREFUSED.
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return std::unexpected(errno_text(errno));
    if (error != 0) return std::unexpected(errno_text(error));
  }
  const int flags = ::fcntl(fd_, F_GETFL);
  // Back to blocking mode: from here the socket time-outs that arm sets bound each recv and send.
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> Connection::set_socket_timeouts() {
  // Both time-outs are set once before any traffic, and raw_recv and raw_send re-arm them per
  // call. A failure here is either a passed deadline (ETIMEDOUT) or setsockopt's errno.
  if (!arm(SO_RCVTIMEO, read_limit_)) {
    return failure("SMTP validation failed to set read timeout: {}", errno_text(last_error_));
  }
  if (!arm(SO_SNDTIMEO, write_limit_)) {
    return failure("SMTP validation failed to set write timeout: {}", errno_text(last_error_));
  }
  return {};
}

bool Connection::arm(int option, microseconds& current) {
  // Rounded up so that a fraction of a microsecond left still counts as time left.
  const auto left = std::chrono::ceil<microseconds>(deadline_ - Clock::now());
  if (left.count() <= 0) {
    deadline_passed_ = true;
    last_error_ = ETIMEDOUT;
    return false;
  }
  limit_from_deadline_ = left < io_timeout_;
  // With io_timeout_ at 10 s and 3.2 s to the deadline, the limit is 3,200,000 µs, set as 3 s and
  // 200000 µs, and limit_from_deadline_ is true.
  const microseconds limit = std::min(left, io_timeout_);
  // An unchanged limit skips the system call; a limit cut by the deadline changes on nearly every
  // call.
  if (limit == current) return true;
  const timeval value{static_cast<time_t>(limit.count() / 1'000'000),
                      static_cast<suseconds_t>(limit.count() % 1'000'000)};
  if (::setsockopt(fd_, SOL_SOCKET, option, &value, sizeof value) != 0) {
    last_error_ = errno;
    return false;
  }
  current = limit;
  return true;
}

void Connection::note_failure(int error) {
  if (error == EAGAIN || error == EWOULDBLOCK) {
    // The socket's time-out ran out.
    if (limit_from_deadline_) deadline_passed_ = true;
    timed_out_ = true;
    // Rewritten so the error text reads as a time-out rather than as a would-block.
    error = ETIMEDOUT;
  }
  last_error_ = error;
}

ssize_t Connection::raw_recv(char* buf, std::size_t len) {
  // Cleared per call, so the BIO sees only this call's time-out.
  timed_out_ = false;
  for (;;) {
    // Re-armed on every pass, also after EINTR, so each retry waits at most what is left of the
    // deadline.
    if (!arm(SO_RCVTIMEO, read_limit_)) return -1;
    const ssize_t n = ::recv(fd_, buf, len, 0);
    if (n >= 0) {
      // eof_ lets the BIO answer BIO_CTRL_EOF for OpenSSL.
      if (n == 0) eof_ = true;
      return n;
    }
    if (errno == EINTR) continue;
    note_failure(errno);
    return -1;
  }
}

ssize_t Connection::raw_send(const char* data, std::size_t len) {
  timed_out_ = false;
  for (;;) {
    if (!arm(SO_SNDTIMEO, write_limit_)) return -1;
    // The count may be short of len; callers send the rest.
    const ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    note_failure(errno);
    return -1;
  }
}

std::string Connection::tls_failure(int ret) {
  // SSL_get_error reads this thread's error queue, so it runs before take_ssl_error empties it.
  const int kind = SSL_get_error(ssl_, ret);
  std::string text = take_ssl_error();
  // Preference: OpenSSL's own reason, then the socket's errno (ETIMEDOUT after a time-out), then a
  // would-block text, and last an end of file with nothing queued.
  if (text.empty()) {
    if (last_error_ != 0) {
      text = errno_text(last_error_);
    } else if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
      text = "the TLS operation would block";
    } else {
      text = "unexpected end of file";
    }
  }
  const long verify = SSL_get_verify_result(ssl_);
  // A failed certificate check adds the verifier's reason in parentheses.
  if (verify != X509_V_OK) text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
  return text;
}

std::expected<std::size_t, std::string> Connection::read(char* buf, std::size_t len) {
  last_error_ = 0;
  if (ssl_ == nullptr) {
    const ssize_t n = raw_recv(buf, len);
    if (n < 0) return std::unexpected(errno_text(last_error_));
    return static_cast<std::size_t>(n);
  }
  // The queue is emptied before each TLS call so that SSL_get_error judges that call alone.
  ERR_clear_error();
  // Capped at 2^30 to fit the int that SSL_read takes; SSL_write below uses the same cap.
  const int n = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(len, 1 << 30)));
  if (n > 0) return static_cast<std::size_t>(n);
  // A TLS close from the server reads like end of stream, 0 bytes.
  if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) return 0;
  return std::unexpected(tls_failure(n));
}

std::expected<void, std::string> Connection::write_all(std::string_view bytes) {
  last_error_ = 0;
  while (!bytes.empty()) {
    if (ssl_ == nullptr) {
      const ssize_t n = raw_send(bytes.data(), bytes.size());
      if (n < 0) return std::unexpected(errno_text(last_error_));
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    ERR_clear_error();
    const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
    if (n <= 0) return std::unexpected(tls_failure(n));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, Connection::HandshakeError> Connection::start_tls(SSL_CTX* ctx, const std::string& host) {
  last_error_ = 0;
  ERR_clear_error();
  ssl_ = SSL_new(ctx);
  // One BIO serves as both read and write side; its data is this object, so ssl_ must not outlive
  // the Connection, which the destructor keeps.
  BIO* bio = socket_bio_method() != nullptr ? BIO_new(socket_bio_method()) : nullptr;
  // If only SSL_new succeeded, ssl_ stays set and the destructor frees it.
  if (ssl_ == nullptr || bio == nullptr) {
    BIO_free(bio);
    std::string text = take_ssl_error();
    return std::unexpected(HandshakeError{text.empty() ? "out of memory" : std::move(text)});
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  bool configured = true;
  if (is_ip_literal(host)) {
    // Host-name checks never match an address; SNI must not carry one.
    configured = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1;
  } else {
    // Wildcards match only as a whole left-most label, so a partial pattern in a certificate name
    // does not match.
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // SNI tells the server which certificate to present; SSL_set1_host makes verification require
    // that name.
    configured = SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 && SSL_set1_host(ssl_, host.c_str()) == 1;
  }
  if (!configured) {
    std::string text = take_ssl_error();
    return std::unexpected(HandshakeError{text.empty() ? "the host name cannot be verified" : std::move(text)});
  }
  // With SSL_VERIFY_PEER on the context, a certificate that fails verification ends the handshake
  // here.
  const int ret = SSL_connect(ssl_);
  if (ret == 1) return {};
  const int kind = SSL_get_error(ssl_, ret);
  // This BIO sets retry flags only on a socket time-out, so WANT_READ or WANT_WRITE here marks a
  // stalled handshake.
  HandshakeError error{tls_failure(ret), kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE};
  return std::unexpected(std::move(error));
}

std::expected<void, std::string> smtp_send_command(Connection& connection, std::string_view command) {
  // Written straight to the socket, so there is nothing left to flush.
  if (auto written = connection.write_all(fmt::format("{}\r\n", command)); !written) {
    return failure("SMTP command write failed: {}", written.error());
  }
  return {};
}

std::expected<SmtpResponse, std::string> smtp_command(Connection& connection, SmtpReplyReader& reader,
                                                      std::string_view command) {
  if (auto sent = smtp_send_command(connection, command); !sent) return std::unexpected(std::move(sent.error()));
  return reader.read_reply();
}

std::expected<std::vector<std::string>, std::string> smtp_ehlo(Connection& connection, SmtpReplyReader& reader) {
  auto reply = smtp_command(connection, reader, fmt::format("EHLO {}", kSmtpClientHostName));
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Any code but 250 fails, so a server that only takes HELO is not accepted.
  if (reply->code != 250) return failure("SMTP EHLO failed with status {}.", reply->code);
  return smtp_capabilities(*reply);
}

// The encoded forms of the password that go over the wire.
struct Credentials {
  // Base64 of NUL, username, NUL, password: the PLAIN form with an empty authorisation identity.
  std::string plain_blob;
  // Sent one at a time, each in answer to a 334 prompt.
  std::string login_username;
  std::string login_password;
};

Credentials encode_credentials(const SmtpProbeRequest& request) {
  std::string plain;
  plain.push_back('\0');
  plain += request.username;
  plain.push_back('\0');
  plain += request.password;
  return {base64(plain), base64(request.username), base64(request.password)};
}

// The mechanism used ("AUTH PLAIN" or "AUTH LOGIN"), or the failure.
std::expected<std::string_view, std::string> authenticate(Connection& connection, SmtpReplyReader& reader,
                                                          std::string_view mechanism, const Credentials& credentials) {
  // PLAIN sends the credentials within the command itself; any other mechanism string is handled
  // as LOGIN.
  if (mechanism == "PLAIN") {
    auto reply = smtp_command(connection, reader, fmt::format("AUTH PLAIN {}", credentials.plain_blob));
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->code == 534 || reply->code == 535) return std::unexpected(std::string(kAuthRejected));
    if (reply->code != 235) return failure("SMTP AUTH PLAIN failed with status {}.", reply->code);
    return "AUTH PLAIN";
  }
  auto reply = smtp_command(connection, reader, "AUTH LOGIN");
  if (!reply) return std::unexpected(std::move(reply.error()));
  // LOGIN takes three round trips: the command and the username must each draw 334, and the
  // password must draw 235.
  if (reply->code != 334) return failure("SMTP AUTH LOGIN did not prompt for credentials (status {}).", reply->code);
  reply = smtp_command(connection, reader, credentials.login_username);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->code != 334) {
    return failure("SMTP AUTH LOGIN did not accept the staged username (status {}).", reply->code);
  }
  reply = smtp_command(connection, reader, credentials.login_password);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->code == 534 || reply->code == 535) return std::unexpected(std::string(kAuthRejected));
  if (reply->code != 235) return failure("SMTP AUTH LOGIN failed with status {}.", reply->code);
  return "AUTH LOGIN";
}

std::expected<std::string, std::string> run_dialogue(const SmtpProbeRequest& request, const SmtpLimits& limits,
                                                     const Credentials& credentials, Connection& connection) {
  const std::string& host = request.host;
  const std::uint16_t port = request.port;
  // Checked before any network access, so an unknown mode never opens a connection.
  if (request.tls_mode != "none" && request.tls_mode != "starttls" && request.tls_mode != "tls") {
    // Never fall back to plain text for a mode this code does not know.
    return failure("SMTP TLS mode must be one of 'none', 'starttls', or 'tls', not '{}'.", request.tls_mode);
  }

  // getaddrinfo takes a C string, which would end at the NUL and look up another name.
  if (common::has_nul(host)) {
    return failure("SMTP connection failed for {}:{}: invalid host name", host, port);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as digits, so no service lookup takes place.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  if (resolved != 0) {
    // EAI_SYSTEM puts the reason in errno; other codes have gai_strerror texts.
    const std::string why = resolved == EAI_SYSTEM ? errno_text(errno) : ::gai_strerror(resolved);
    return failure("SMTP connection failed for {}:{}: {}", host, port, why);
  }
  if (found == nullptr) return failure("SMTP connection failed for {}:{}: no address resolved", host, port);

  // Only the first resolved address is tried.
  if (auto connected = connection.connect(*found, limits.connect_timeout); !connected) {
    return failure("SMTP connection failed for {}:{}: {}", host, port, connected.error());
  }
  if (auto timed = connection.set_socket_timeouts(); !timed) return std::unexpected(std::move(timed.error()));

  ERR_clear_error();
  SslCtx ctx(SSL_CTX_new(TLS_client_method()));
  // Certificates are checked against the default trust store, and nothing older than TLS 1.2 is
  // negotiated.
  if (!ctx || SSL_CTX_set_default_verify_paths(ctx.get()) != 1 ||
      SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return failure("SMTP TLS initialization failed: {}", take_ssl_error());
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  // With implicit TLS the handshake comes before the greeting, so the greeting already arrives
  // encrypted.
  if (request.tls_mode == "tls") {
    if (auto tls = connection.start_tls(ctx.get(), host); !tls) {
      return failure("SMTP TLS handshake failed for {}:{}: {}", host, port, tls.error().text);
    }
  }

  // The reader pulls bytes through Connection::read, which goes through TLS once start_tls has
  // succeeded, so one reader serves both phases.
  SmtpReplyReader reader([&connection](char* buf, std::size_t len) { return connection.read(buf, len); }, limits);
  auto greeting = reader.read_reply();
  if (!greeting) return std::unexpected(std::move(greeting.error()));
  if (greeting->code != 220) {
    return failure("SMTP server {}:{} did not send a ready greeting (expected 220, got {}).", host, port,
                   greeting->code);
  }
  auto capabilities = smtp_ehlo(connection, reader);
  if (!capabilities) return std::unexpected(std::move(capabilities.error()));

  if (request.tls_mode == "starttls") {
    // STARTTLS must appear as a whole capability, in any letter case.
    if (std::ranges::none_of(*capabilities, [](const std::string& c) { return iequals(c, "STARTTLS"); })) {
      return failure("SMTP server {}:{} does not advertise STARTTLS.", host, port);
    }
    auto reply = smtp_command(connection, reader, "STARTTLS");
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->code != 220) return failure("SMTP STARTTLS failed for {}:{} with status {}.", host, port, reply->code);
    // The reader is emptied before the handshake: bytes that came in plain text after the 220 must
    // not be read later as replies from the TLS session.
    reader.discard();
    if (auto tls = connection.start_tls(ctx.get(), host); !tls) {
      // A stalled handshake gets its own text instead of OpenSSL's.
      if (tls.error().would_block) {
        return failure("SMTP STARTTLS handshake failed for {}:{}: the TLS handshake would block.", host, port);
      }
      return failure("SMTP STARTTLS handshake failed for {}:{}: {}", host, port, tls.error().text);
    }
    // EHLO is sent again over TLS, and its list replaces the one received before encryption.
    capabilities = smtp_ehlo(connection, reader);
    if (!capabilities) return std::unexpected(std::move(capabilities.error()));
  }

  // smtp_auth_mechanism picks PLAIN or LOGIN from the final capability list; an empty result means
  // neither is offered.
  const std::string_view mechanism = smtp_auth_mechanism(*capabilities);
  if (mechanism.empty()) return failure("SMTP server {}:{} does not advertise AUTH PLAIN or LOGIN.", host, port);
  auto used = authenticate(connection, reader, mechanism, credentials);
  if (!used) return std::unexpected(std::move(used.error()));

  // Leaving politely is not part of the check: a server that hangs up now has
  // still accepted the login.
  if (smtp_send_command(connection, "QUIT")) (void)reader.read_reply();
  return fmt::format("Validated SMTP connectivity and {} authentication for sender '{}'.", *used, request.sender);
}

}  // namespace

std::expected<std::string, std::string> perform_smtp_probe(const SmtpProbeRequest& request, const SmtpLimits& limits) {
  // Encoded up front so that the same strings can be redacted from a failure text below.
  const Credentials credentials = encode_credentials(request);
  std::expected<std::string, std::string> result;
  bool deadline_passed = false;
  {
    // Scoped so the socket is closed and the TLS session freed before the result is returned;
    // deadline_passed is read while the connection still exists.
    Connection connection(limits);
    result = run_dialogue(request, limits, credentials, connection);
    deadline_passed = connection.deadline_passed();
  }
  // Leaves this thread's OpenSSL error queue empty, whatever the dialogue left in it.
  ERR_clear_error();
  if (result) return result;
  // A passed deadline replaces whatever error the dialogue reported with one fixed text; a success
  // is returned as is even when the deadline passed along the way.
  if (deadline_passed) {
    // {:g} drops trailing zeros: 30000 ms prints as 30 and 2500 ms as 2.5.
    const double seconds = std::chrono::duration<double>(limits.overall_timeout).count();
    return failure("SMTP validation timed out after {:g} seconds.", seconds);
  }
  // A server may echo what it was sent.
  return std::unexpected(redact_secrets(std::move(result.error()),
                                        {request.password, credentials.plain_blob, credentials.login_password}));
}

}  // namespace tovi::live_check
