#include "local_api/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "common/io_error.hpp"
#include "common/logging.hpp"
#include "local_api/api_error.hpp"
#include "local_api/http/descriptor_limit.hpp"
#include "local_api/http/json_body.hpp"
#include "local_api/http/response_head.hpp"
#include "local_api/http/security_headers.hpp"

namespace tovi::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Every socket, timer and coroutine names its loop's own executor type:
// the type-erased default costs a copy and a lookup on every operation.
using Executor = asio::io_context::executor_type;
using Socket = tcp::socket::rebind_executor<Executor>::other;
using Timer = asio::steady_timer::rebind_executor<Executor>::other;
template <class T>
using Task = asio::awaitable<T, Executor>;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable_t<Executor>());

// Asio opens its sockets without close-on-exec; the listener and client
// connections must not live on in the programs provisioning starts.
void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Writes what a non-blocking socket takes at once and drops it from `rest`;
// false when the connection has failed. An asynchronous write that completes
// at once would still cost a pass through the loop.
template <class Buffers>
bool write_at_once(Socket& socket, beast::buffers_suffix<Buffers>& rest) {
  if (!socket.non_blocking()) return true;
  beast::error_code ec;
  rest.consume(socket.write_some(rest, ec));
  return !ec || ec == asio::error::would_block || ec == asio::error::try_again;
}

constexpr std::string_view kKeepAliveComment = ": keep-alive\n\n";
// What a connection reads at first when waiting for a request (the buffer
// grows for longer ones).
constexpr std::size_t kFirstRead = 512;

tcp::endpoint to_endpoint(const SocketAddress& a) {
  if (a.v6) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy(a.bytes.begin(), a.bytes.end(), bytes.begin());
    return {asio::ip::address_v6(bytes, a.scope_id), a.port};
  }
  asio::ip::address_v4::bytes_type bytes;
  std::copy(a.bytes.begin(), a.bytes.begin() + 4, bytes.begin());
  return {asio::ip::address_v4(bytes), a.port};
}

std::string endpoint_text(const tcp::endpoint& ep) {
  SocketAddress a;
  a.port = ep.port();
  if (ep.address().is_v6()) {
    a.v6 = true;
    const auto v6 = ep.address().to_v6();
    const auto bytes = v6.to_bytes();
    std::copy(bytes.begin(), bytes.end(), a.bytes.begin());
    a.scope_id = v6.scope_id();
  } else {
    const auto bytes = ep.address().to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), a.bytes.begin());
  }
  return a.to_string();
}

bool iequals(std::string_view a, std::string_view b) { return header_name_equals(a, b); }

// The answer of a handler that may answer from another thread, possibly
// after the server is gone: it holds no executor, because the last handle may
// be dropped on that thread, and an executor must not outlive its
// io_context. The waiting connection lends it a timer to cancel instead.
class PendingAnswer final : public Responder::Sink {
 public:
  void deliver(HttpResponse r) override {
    std::lock_guard lock(mutex_);
    answer_ = std::move(r);
    // The timer lives until its wait completes, and only this cancel ends it.
    if (waiting_ != nullptr) asio::post(waiting_->get_executor(), [timer = waiting_] { timer->cancel(); });
    waiting_ = nullptr;
  }

  // The answer when the handler has given it already, as most do before
  // they return.
  std::optional<HttpResponse> take_ready() {
    std::lock_guard lock(mutex_);
    return std::exchange(answer_, std::nullopt);
  }

  Task<HttpResponse> wait() {
    Timer timer(co_await asio::this_coro::executor, Timer::time_point::max());
    {
      std::lock_guard lock(mutex_);
      if (answer_) co_return *std::exchange(answer_, std::nullopt);
      waiting_ = &timer;
    }
    // Clears the loan if the frame is destroyed mid-wait (the server stops).
    struct Loan {
      PendingAnswer& self;
      ~Loan() {
        std::lock_guard lock(self.mutex_);
        self.waiting_ = nullptr;
      }
    } loan{*this};
    co_await timer.async_wait(kUseTuple);
    std::lock_guard lock(mutex_);
    // Emptied, since the connection's next request uses this again.
    co_return *std::exchange(answer_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<HttpResponse> answer_;
  Timer* waiting_ = nullptr;
};

template <class Body>
void copy_headers(http::response<Body>& out, const HttpResponse& in) {
  for (const auto& [name, value] : in.headers) out.insert(name, value);
}

using Clock = Timer::clock_type;

// How long a refused connection may still send before it is closed.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kDrainBytes = std::size_t{4} << 20;

// Answers with these statuses never have a body, and carry no length either.
bool never_has_body(std::uint16_t status) { return status < 200 || status == 204 || status == 304; }

// Files up to this size are read whole and sent like any other answer, so a
// connection holds no second descriptor while it sends one; the interface's
// files are a few KiB.
constexpr std::size_t kSmallFile = 256 * 1024;

// The whole file when it is a regular file of at most kSmallFile bytes.
bool read_small_file(const std::filesystem::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kSmallFile;
  if (ok) {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (ok && done < out.size()) {
      const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (!ok) out.clear();
  return ok;
}

// The server's own refusal of a request it cannot read or will not serve: an
// empty 400, as for every request that does not parse.
HttpResponse unreadable_request() { return HttpResponse::empty(400); }

// Without chunked as the last coding the end of the body is unknown, and the
// body would be read as the next request.
bool unsupported_transfer_coding(const http::fields& head) {
  bool present = false;
  std::string_view last;
  const auto [first, end] = head.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != end; ++field) {
    present = true;
    std::string_view rest = field->value();
    for (;;) {
      const auto comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      coding = coding.substr(0, coding.find(';'));
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) last = coding;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return present && !iequals(last, "chunked");
}

class Connection;
class EventStream;

// Where a connection is: changed by its loop without the table's lock (that
// is on every request), and to Evicted by an admitting thread, with
// compare-and-swap, so exactly one of them wins.
enum class Standing {
  // Serving a request: reading its body, answering, writing the answer.
  Busy,
  // Waiting for the first byte of a request, fresh or kept alive.
  Idle,
  // A request head has begun and not ended.
  Head,
  // An event stream.
  Stream,
  // Chosen to make room; closing.
  Evicted,
};

// Every open connection is listed here. Close to the limit a new client
// takes the place of another: the connection that has waited longest for a
// request, else the oldest event stream (a browser's EventSource reconnects
// by itself), else the head that has been arriving longest. A request being
// served is never closed for it. Eviction starts a few places short of the
// limit: the last places take newcomers while nothing can be closed for them,
// and hold the connections being closed meanwhile. The table takes its lock
// only to list, drop and evict.
class ConnectionTable {
 public:
  explicit ConnectionTable(std::size_t limit)
      : limit_(limit),
        crowded_(limit - std::min(kMostReserved, limit / 8)),
        low_water_(crowded_ - std::min(crowded_, std::max<std::size_t>(1, limit / 10))) {}

  std::size_t limit() const { return limit_; }

  // Lists a new connection, idle from now, making room if need be: false
  // when it may not be served.
  bool admit(const std::shared_ptr<Connection>& c);
  void release(Connection& c);
  // Puts `next` in the place of `c`, which has handed its client over.
  void replace(Connection& c, const std::shared_ptr<Connection>& next);
  // On the connection's loop; false when the connection was chosen to make
  // room and must close.
  static bool become(Connection& c, Standing next);

 private:
  static constexpr std::size_t kMostReserved = 16;

  std::shared_ptr<Connection> choose_evicted();

  std::mutex mutex_;
  const std::size_t limit_;
  // From this many connections on, a newcomer takes another's place.
  const std::size_t crowded_;
  // The limit counts as reached again only after dropping this low, so a
  // server at its limit logs once rather than once per connection.
  const std::size_t low_water_;
  std::size_t count_ = 0;
  bool full_ = false;
  std::list<std::weak_ptr<Connection>> open_;
};

struct ServerContext {
  ServerContext(Router r, HostCheck h, ServerLimits l, std::size_t max_connections)
      : router(std::move(r)), hosts(std::move(h)), limits(l), table(max_connections) {}

  const Router router;
  const HostCheck hosts;
  const ServerLimits limits;
  ConnectionTable table;
  // The loop of each core, by core number; set before the first connection.
  std::vector<asio::io_context*> loops;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, std::shared_ptr<ServerContext> context)
      : socket_(std::move(socket)), watchdog_(socket_.get_executor()), context_(std::move(context)) {}

  // Serves the connection until it closes, or until it becomes an event
  // stream, which then runs on plain handlers; `self` keeps it alive meanwhile.
  static Task<void> serve(std::shared_ptr<Connection> self);

  void end() {
    finished_ = true;
    watchdog_.cancel();
    close();
    context_->table.release(*this);
  }

  void close() {
    beast::error_code ignored;
    socket_.close(ignored);
  }

  // Closes the connection to make room for a new one; from any thread.
  void evict() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  friend class ConnectionTable;
  friend class EventStream;

  const ServerLimits& limits() const { return context_->limits; }

  // Closes the socket once the deadline passes; whatever waits on it ends.
  // A plain handler rather than a coroutine: it is one per connection, and
  // a held event stream should cost little.
  //
  // The timer only ever runs early: arm() moves it forward when a deadline
  // comes sooner, and it moves back to the deadline only once it has gone
  // off. A keep-alive connection arms and disarms on every request; moving
  // the timer back each time would make the next request move it forward
  // again, a cancel and a wake per request.
  void watch() {
    if (finished_) return;
    const auto now = Clock::now();
    if (now >= deadline_) {
      deadline_ = Clock::time_point::max();
      expired_ = true;
      beast::error_code ignored;
      socket_.close(ignored);
    }
    if (watchdog_.expiry() <= now) watchdog_.expires_at(deadline_);
    watchdog_.async_wait([self = shared_from_this()](const beast::error_code&) { self->watch(); });
  }

  void arm(std::chrono::milliseconds limit) {
    deadline_ = Clock::now() + limit;
    if (deadline_ < watchdog_.expiry()) watchdog_.expires_at(deadline_);
  }
  void disarm() { deadline_ = Clock::time_point::max(); }

  // What follows an answer.
  enum class After {
    NextRequest,
    Close,
    // Unread request bytes at close would reset the connection and could
    // destroy the answer before the client reads it.
    DrainAndClose,
    Stream,
  };

  enum class Ended { Closed, Stream, HandedOver };

  Task<Ended> serve_requests() {
    After after = After::NextRequest;
    while (after == After::NextRequest) {
      after = co_await serve_request();
      if (after == After::NextRequest && hand_over()) co_return Ended::HandedOver;
    }
    if (after == After::Stream) {
      // What served requests is not needed by a held stream.
      buffer_.clear();
      buffer_.shrink_to_fit();
      std::string().swap(head_);
      exchange_.reset();
      co_return Ended::Stream;
    }
    beast::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    if (after == After::DrainAndClose && socket_.is_open()) co_await drain();
    co_return Ended::Closed;
  }

  // A client's requests arrive on the core its thread runs on. Its
  // connections are served by that core's loop, so each client thread waits
  // on one loop rather than on all of them, and the scheduler can keep the
  // two together. Checked every few requests, as a client thread may move.
  //
  // True when a connection on the right loop has taken this one's place.
  bool hand_over() {
    if (served_++ % kCoreCheckInterval != 0 || buffer_.size() != 0) return false;
    const auto& loops = context_->loops;
    int core = -1;
    socklen_t size = sizeof core;
    if (loops.size() < 2 || ::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_INCOMING_CPU, &core, &size) != 0 ||
        core < 0) {
      return false;
    }
    asio::io_context& loop = *loops[static_cast<std::size_t>(core) % loops.size()];
    if (&loop == &socket_.get_executor().context()) return false;

    beast::error_code ec;
    const auto protocol = socket_.local_endpoint(ec).protocol();
    if (ec) return false;
    Socket moved(loop);
    const int fd = socket_.release(ec);
    if (ec) return false;
    moved.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return false;
    }
    moved.non_blocking(true, ec);
    auto next = std::make_shared<Connection>(std::move(moved), context_);
    next->served_ = served_;
    finished_ = true;
    watchdog_.cancel();
    context_->table.replace(*this, next);
    asio::co_spawn(loop, serve(std::move(next)), asio::detached);
    return true;
  }

  // What serving one request takes, kept for the next so that a keep-alive
  // connection does not allocate it anew; a stream gives it up.
  struct Exchange {
    std::optional<http::request_parser<http::string_body>> parser;
    HttpRequest request;
    HttpResponse answer;
    std::shared_ptr<PendingAnswer> pending;
  };

  Task<After> serve_request() {
    if (buffer_.size() == 0) {
      if (!ConnectionTable::become(*this, Standing::Idle)) co_return After::Close;
      arm(limits().idle_timeout);
      // A read rather than a wait for readability: asio tries a read at
      // once, where a wait costs a call to epoll every time.
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kFirstRead), kUseTuple);
      buffer_.commit(n);
      if (ec) co_return After::Close;
    }
    if (!exchange_) exchange_ = std::make_unique<Exchange>();
    Exchange& ex = *exchange_;
    arm(limits().header_timeout);
    auto& parser = ex.parser.emplace();
    parser.body_limit(kRequestBodyLimit);
    // A head already buffered is parsed at once; Beast's read would end
    // with a trip through the loop. Only a head still arriving is read.
    beast::error_code ec;
    buffer_.consume(parser.put(buffer_.data(), ec));
    if (ec == http::error::need_more) {
      if (!ConnectionTable::become(*this, Standing::Head)) co_return After::Close;
      std::tie(ec, std::ignore) = co_await http::async_read_header(socket_, buffer_, parser, kUseTuple);
    }
    if (!ConnectionTable::become(*this, Standing::Busy)) co_return After::Close;
    // A declared length over the limit is refused as soon as the header is in.
    bool overflow = ec == http::error::body_limit;
    if (ec && !overflow) {
      if (!expired_ && socket_.is_open() && ec != http::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
        ex.answer = unreadable_request();
        co_return co_await send(ex.answer, false, 11) ? After::DrainAndClose : After::Close;
      }
      co_return After::Close;
    }
    const auto& head = parser.get();
    const unsigned version = head.version();
    bool keep_alive = head.keep_alive();
    const bool is_head = head.method() == http::verb::head;

    if (refused(head, ex.answer)) {
      co_return co_await send(ex.answer, is_head, version) ? After::DrainAndClose : After::Close;
    }

    HttpRequest& request = ex.request;
    request.method.assign(head.method_string());
    request.target.assign(head.target());
    request.path.assign(path_of_target(request.target));
    request.headers.clear();
    for (const auto& field : head) request.headers.emplace_back(field.name_string(), field.value());
    request.body.clear();

    if (overflow) keep_alive = false;
    if (!overflow && !parser.is_done()) {
      if (auto expect = request.header("expect"); expect && iequals(*expect, "100-continue")) {
        if (!co_await send_continue(version)) co_return After::Close;
      }
      arm(limits().body_timeout);
      auto [rec, rn] = co_await http::async_read(socket_, buffer_, parser, kUseTuple);
      if (rec == http::error::body_limit) {
        overflow = true;
        keep_alive = false;  // the rest of the body is still on the wire
      } else if (rec) {
        co_return After::Close;
      }
    }
    disarm();
    if (!overflow) request.body = std::move(parser.get().body());
    ex.parser.reset();

    co_await answer_for(ex, overflow);
    if (!co_await send(ex.answer, is_head, version, keep_alive)) co_return After::Close;
    ex.answer = {};
    if (events_) co_return After::Stream;
    if (!keep_alive) co_return overflow ? After::DrainAndClose : After::Close;
    co_return After::NextRequest;
  }

  Task<bool> send_continue(unsigned version) {
    http::response<http::empty_body> cont{http::status::continue_, version};
    co_return co_await write_message(cont);
  }

  // The answer to a request the server does not pass on, which also ends the
  // connection: a body it cannot delimit, or a Host that does not name this
  // device. HTTP/1.0 has no Host and is served without one.
  // True with the refusal in `answer`.
  bool refused(const http::request_header<>& head, HttpResponse& answer) const {
    if (unsupported_transfer_coding(head)) {
      answer = unreadable_request();
      return true;
    }
    const auto hosts = head.equal_range(http::field::host);
    const auto count = std::distance(hosts.first, hosts.second);
    if ((count == 0 && head.version() >= 11) || count > 1) {
      answer = unreadable_request();
      return true;
    }
    if (count == 1 && !context_->hosts.allows(hosts.first->value())) {
      answer = error_response(ApiError{421, "request host is not allowed"});
      return true;
    }
    return false;
  }

  // Reads and drops what the client still sends, for a short while.
  Task<void> drain() {
    arm(std::chrono::duration_cast<std::chrono::milliseconds>(kDrainTime));
    std::array<char, 16384> sink;
    std::size_t total = 0;
    while (total < kDrainBytes) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), kUseTuple);
      if (ec) break;
      total += n;
    }
    disarm();
  }

  // Puts the answer to the exchange's request in its `answer`.
  Task<void> answer_for(Exchange& ex, bool overflow) {
    HttpRequest& request = ex.request;
    const Route* route = context_->router.find(request.method, request.path);
    if (route != nullptr && route->body == BodyKind::Json) {
      // Content type first, then size; the syntax and shape come in the handler.
      if (auto refusal = content_type_refusal(request)) {
        ex.answer = std::move(*refusal);
        co_return;
      }
      if (overflow) {
        ex.answer = body_too_large_response();
        co_return;
      }
    }
    // Used again unless a handler still holds the last one.
    if (ex.pending.use_count() != 1) ex.pending = std::make_shared<PendingAnswer>();
    context_->router.dispatch(request, Responder(ex.pending));
    if (auto ready = ex.pending->take_ready()) {
      ex.answer = std::move(*ready);
      co_return;
    }
    ex.answer = co_await ex.pending->wait();
  }

  // Writes through a serializer; a write that makes no progress within the
  // limit closes the connection. False when the connection is gone.
  template <class Body>
  Task<bool> write_serialized(http::response_serializer<Body>& sr, bool header_only = false) {
    sr.split(header_only);
    while (header_only ? !sr.is_header_done() : !sr.is_done()) {
      arm(limits().write_timeout);
      auto [ec, n] = co_await http::async_write_some(socket_, sr, kUseTuple);
      if (ec) co_return false;
    }
    disarm();
    co_return true;
  }

  template <class Body>
  Task<bool> write_message(http::response<Body>& res) {
    http::response_serializer<Body> sr{res};
    co_return co_await write_serialized(sr);
  }

  template <class Buffers>
  Task<bool> write_all(const Buffers& buffers) {
    beast::buffers_suffix<Buffers> rest(buffers);
    // Most answers fit the socket's buffer.
    if (!write_at_once(socket_, rest)) co_return false;
    while (beast::buffer_bytes(rest) != 0) {
      arm(limits().write_timeout);
      auto [ec, n] = co_await socket_.async_write_some(rest, kUseTuple);
      if (ec) co_return false;
      rest.consume(n);
    }
    disarm();
    co_return true;
  }

  Task<bool> write_bytes(std::string_view data) { co_return co_await write_all(asio::buffer(data)); }

  // Writes one answer; false when the connection is gone.
  Task<bool> send(HttpResponse& answer, bool is_head, unsigned version, bool keep_alive = false) {
    // A HEAD of a stream gets the stream's header and nothing more.
    if (answer.events && is_head) answer.events.reset();
    if (answer.file && read_small_file(*answer.file, answer.body)) answer.file.reset();
    const bool bodiless = never_has_body(answer.status);
    if (answer.events) {
      // The stream itself runs from serve_requests; no Connection header,
      // whatever the version: the stream ends the connection.
      head_.clear();
      if (append_response_head(head_, answer, version, version >= 11, HeadFraming::Chunked)) {
        if (!co_await write_bytes(head_)) co_return false;
        events_ = std::move(answer.events);
        co_return true;
      }
    } else if (!answer.file) {
      head_.clear();
      if (append_response_head(head_, answer, version, keep_alive,
                               bodiless ? HeadFraming::None : HeadFraming::Length)) {
        const std::string_view body = is_head || bodiless ? std::string_view() : std::string_view(answer.body);
        co_return co_await write_all(std::array<asio::const_buffer, 2>{asio::buffer(head_), asio::buffer(body)});
      }
    }
    co_return co_await send_through_beast(answer, is_head, version, keep_alive);
  }

  // Files, and answers whose handler set their framing itself. Apart from
  // send, so the common answer's frame does not carry Beast's messages.
  Task<bool> send_through_beast(HttpResponse& answer, bool is_head, unsigned version, bool keep_alive) {
    const bool bodiless = never_has_body(answer.status);
    local_api_security_headers(answer);
    if (answer.events) co_return co_await send_events_head(answer, version);
    if (answer.file) {
      http::file_body::value_type file;
      beast::error_code ec;
      file.open(answer.file->c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        http::response<http::file_body> res{static_cast<http::status>(answer.status), version};
        copy_headers(res, answer);
        res.keep_alive(keep_alive);
        if (is_head) {
          http::response<http::empty_body> head{static_cast<http::status>(answer.status), version};
          copy_headers(head, answer);
          head.content_length(file.size());
          head.keep_alive(keep_alive);
          co_return co_await write_message(head);
        }
        res.body() = std::move(file);
        res.prepare_payload();
        co_return co_await write_message(res);
      }
      HttpResponse missing = HttpResponse::empty(404);
      local_api_security_headers(missing);
      answer = std::move(missing);
    }
    http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
    copy_headers(res, answer);
    res.keep_alive(keep_alive);
    if (!bodiless) res.content_length(answer.body.size());
    if (!is_head && !bodiless) res.body() = std::move(answer.body);
    co_return co_await write_message(res);
  }

  // The head of a stream whose handler set a header the head writer leaves
  // to Beast.
  Task<bool> send_events_head(HttpResponse& answer, unsigned version) {
    http::response<http::empty_body> res{static_cast<http::status>(answer.status), version};
    copy_headers(res, answer);
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    if (!co_await write_serialized(sr, true)) co_return false;
    events_ = std::move(answer.events);
    co_return true;
  }

  static constexpr unsigned kCoreCheckInterval = 16;

  Socket socket_;
  Timer watchdog_;
  unsigned served_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool finished_ = false;
  bool expired_ = false;
  std::shared_ptr<ServerContext> context_;
  beast::flat_buffer buffer_;
  // The head of the answer being written, kept for the next one.
  std::string head_;
  std::unique_ptr<Exchange> exchange_;
  // The event stream the last answer started, run once its request is gone.
  std::shared_ptr<EventSource> events_;

  // Idle from admission on: the next client may need to take its place
  // before its loop first runs it.
  std::atomic<Standing> standing_{Standing::Idle};
  // Since when it has been in that standing.
  std::atomic<Clock::rep> since_{Clock::now().time_since_epoch().count()};
  // Guarded by the table's mutex.
  std::list<std::weak_ptr<Connection>>::iterator entry_;
};

// The event streams of one loop that wait for their source. Sources get one
// wake per loop, shared by its streams: a change wakes a loop once, however
// many of its streams follow it, and one handler then asks each waiting
// stream's source again.
class StreamWakes final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  // Only ever made for an io_context, through use_service.
  explicit StreamWakes(asio::execution_context& loop)
      : service(loop), loop_(static_cast<asio::io_context&>(loop).get_executor()), wake_([this] { wake(); }) {}

  // What the sources of this loop's streams call, from any thread.
  const std::function<void()>& waker() const { return wake_; }

  // On the loop: the stream has nothing to send until the next wake.
  void wait(std::weak_ptr<EventStream> stream) {
    // A stream that ends while it waits stays listed, and keeps its memory,
    // until the next wake, which may be long in coming. Those are dropped
    // whenever the list has doubled since they last were.
    if (waiting_.size() >= prune_at_) {
      std::erase_if(waiting_, [](const auto& waiting) { return waiting.expired(); });
      prune_at_ = std::max(kPruneAtLeast, 2 * waiting_.size());
    }
    waiting_.push_back(std::move(stream));
  }

 private:
  void wake() {
    if (!posted_.exchange(true)) asio::post(loop_, [this] { run(); });
  }
  void run();
  void shutdown() override {}

  const Executor loop_;
  const std::function<void()> wake_;
  std::atomic<bool> posted_{false};
  // Only the loop touches these; they keep their capacity.
  std::vector<std::weak_ptr<EventStream>> waiting_;
  std::vector<std::weak_ptr<EventStream>> running_;
  static constexpr std::size_t kPruneAtLeast = 64;
  std::size_t prune_at_ = kPruneAtLeast;
};

// An event stream once its head is out, until the client goes away or stops
// reading; the connection ends with it. Plain handlers rather than a
// coroutine, because thousands may be held open and each should cost little.
class EventStream : public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(std::shared_ptr<Connection> connection, std::shared_ptr<EventSource> source)
      : connection_(std::move(connection)),
        source_(std::move(source)),
        interval_(source_->keep_alive_interval()),
        keep_alive_(connection_->socket_.get_executor()),
        wakes_(asio::use_service<StreamWakes>(keep_alive_.get_executor().context())) {}

  ~EventStream() {
    if (!ended_) source_->cancel();
  }

  static void start(std::shared_ptr<Connection> connection) {
    auto source = std::exchange(connection->events_, nullptr);
    // A busy connection is never chosen to make room, so this holds.
    const bool listed = ConnectionTable::become(*connection, Standing::Stream);
    auto stream = std::make_shared<EventStream>(std::move(connection), std::move(source));
    if (!listed) return stream->finish();
    stream->quiet_until_ = Clock::now() + stream->interval_;
    stream->wait_for_silence();
    // What came after the request may be in already; the wait would not see it.
    stream->drop_input();
    stream->pump();
  }

 private:
  friend class StreamWakes;

  // What a stream's client reads from the socket per turn of the loop before
  // others get theirs.
  static constexpr std::size_t kDroppedPerTurn = 64 * 1024;

  // A client that goes away (end of stream, reset) ends its stream at once,
  // not at the next write, which may be a keep-alive interval away. It has
  // nothing more to send; what it sends anyway is read and dropped.
  void watch_client() {
    connection_->socket_.async_wait(Socket::wait_read, [self = shared_from_this()](const beast::error_code& ec) {
      if (self->ended_) return;
      if (ec) return self->finish();
      self->drop_input();
    });
  }

  // Reads what has arrived until the socket has none left, as the loop's
  // edge-triggered wait needs before the next, or until this turn's share.
  void drop_input() {
    // Closed to make room meanwhile: its descriptor may be another's by now.
    if (!connection_->socket_.is_open()) return finish();
    std::array<char, 16384> sink;
    const int fd = connection_->socket_.native_handle();
    for (std::size_t dropped = 0; dropped < kDroppedPerTurn;) {
      const ssize_t n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
      if (n > 0) {
        dropped += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return watch_client();
      } else {
        return finish();
      }
    }
    // More may be waiting: read on after the others.
    asio::post(connection_->socket_.get_executor(), [self = shared_from_this()] {
      if (!self->ended_) self->drop_input();
    });
  }

  // Sends what the source has, a chunk at a time.
  void pump() {
    while (!writing_ && !ended_) {
      auto chunk = source_->next(wakes_.waker());
      if (!chunk) {
        if (!std::exchange(waiting_, true)) wakes_.wait(weak_from_this());
        return;
      }
      write(std::move(chunk));
    }
  }

  // One chunk of the chunked body: its size in hex, the data, a line end,
  // gathered rather than copied. A chunk the socket takes at once is done
  // without a pass through the loop; the rest of one it does not goes out
  // asynchronously.
  void write(std::shared_ptr<const std::string> chunk) {
    chunk_ = std::move(chunk);
    const std::string_view data = chunk_ ? std::string_view(*chunk_) : kKeepAliveComment;
    char* end = std::to_chars(size_, size_ + sizeof size_ - 2, data.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(std::array<asio::const_buffer, 3>{
        asio::buffer(size_, static_cast<std::size_t>(end - size_)), asio::buffer(data), asio::buffer("\r\n", 2)});
    if (!write_at_once(connection_->socket_, rest)) return finish();
    if (beast::buffer_bytes(rest) == 0) {
      chunk_.reset();
      quiet_until_ = Clock::now() + interval_;
      return;
    }
    writing_ = true;
    connection_->arm(connection_->limits().write_timeout);
    asio::async_write(connection_->socket_, rest,
                      [self = shared_from_this()](const beast::error_code& ec, std::size_t) { self->written(ec); });
  }

  void written(const beast::error_code& ec) {
    writing_ = false;
    chunk_.reset();
    connection_->disarm();
    if (ec) return finish();
    quiet_until_ = Clock::now() + interval_;
    pump();
  }

  // A keep-alive comment once the stream has been silent for the interval.
  // The timer is not moved for every event: it looks again when it fires.
  // A write still under way counts as activity.
  void wait_for_silence() {
    keep_alive_.expires_at(quiet_until_);
    keep_alive_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      if (ec || self->ended_) return;
      if (Clock::now() >= self->quiet_until_) {
        if (!self->writing_) self->write(nullptr);
        if (self->ended_) return;
        self->quiet_until_ = Clock::now() + self->interval_;
      }
      self->wait_for_silence();
    });
  }

  // Once, from whichever of the write, the keep-alive or the read sees the end first.
  void finish() {
    if (ended_) return;
    ended_ = true;
    source_->cancel();
    keep_alive_.cancel();
    beast::error_code ignored;
    connection_->socket_.shutdown(Socket::shutdown_send, ignored);
    connection_->end();
  }

  const std::shared_ptr<Connection> connection_;
  const std::shared_ptr<EventSource> source_;
  const std::chrono::milliseconds interval_;
  Timer keep_alive_;
  StreamWakes& wakes_;
  Clock::time_point quiet_until_;
  // The chunk being written (none for a keep-alive comment) and its size line.
  std::shared_ptr<const std::string> chunk_;
  char size_[2 * sizeof(std::size_t) + 2];
  bool writing_ = false;
  bool ended_ = false;
  // Listed with the loop's waiting streams.
  bool waiting_ = false;
};

void StreamWakes::run() {
  // Cleared first: a wake from here on runs the streams again.
  posted_ = false;
  running_.swap(waiting_);
  for (const auto& waiting : running_) {
    if (auto stream = waiting.lock()) {
      stream->waiting_ = false;
      stream->pump();
    }
  }
  running_.clear();
}

Task<void> Connection::serve(std::shared_ptr<Connection> self) {
  self->watch();
  // Not `if (co_await ...)`: GCC 12 miscompiles that form here.
  const auto ended = co_await self->serve_requests();
  if (ended == Ended::HandedOver) co_return;
  if (ended == Ended::Stream) {
    EventStream::start(std::move(self));
    co_return;
  }
  self->end();
}

// With the lock held: the connection to close for a newcomer, marked
// evicted before its loop can move it on; none when every one is busy.
std::shared_ptr<Connection> ConnectionTable::choose_evicted() {
  // In the order they go.
  static constexpr std::array kEvictable{Standing::Idle, Standing::Stream, Standing::Head};
  for (;;) {
    std::array<std::shared_ptr<Connection>, kEvictable.size()> oldest;
    std::array<Clock::rep, kEvictable.size()> oldest_since{};
    for (const auto& entry : open_) {
      auto c = entry.lock();
      if (!c) continue;
      const auto kind = std::ranges::find(kEvictable, c->standing_.load());
      if (kind == kEvictable.end()) continue;
      const auto i = static_cast<std::size_t>(kind - kEvictable.begin());
      const Clock::rep since = c->since_.load(std::memory_order_relaxed);
      if (!oldest[i] || since < oldest_since[i]) {
        oldest[i] = std::move(c);
        oldest_since[i] = since;
      }
    }
    const auto first = std::ranges::find_if(oldest, [](const auto& c) { return c != nullptr; });
    if (first == oldest.end()) return nullptr;
    auto expected = kEvictable[static_cast<std::size_t>(first - oldest.begin())];
    if ((*first)->standing_.compare_exchange_strong(expected, Standing::Evicted)) return std::move(*first);
    // It moved on meanwhile; look again.
  }
}

bool ConnectionTable::admit(const std::shared_ptr<Connection>& c) {
  std::shared_ptr<Connection> evicted;
  bool admitted = true;
  bool became_full = false;
  {
    std::lock_guard lock(mutex_);
    if (count_ >= crowded_) {
      became_full = !std::exchange(full_, true);
      evicted = choose_evicted();
      admitted = evicted != nullptr || count_ < limit_;
    }
    if (admitted) {
      ++count_;
      c->entry_ = open_.insert(open_.end(), c);
    }
  }
  if (became_full) {
    log::warn("tovi_local_api",
              "connection limit reached; closing idle connections, then event streams, then unfinished "
              "request heads for new ones",
              {{"limit", std::to_string(limit_)}});
  }
  if (evicted) evicted->evict();
  return admitted;
}

void ConnectionTable::release(Connection& c) {
  bool relieved = false;
  {
    std::lock_guard lock(mutex_);
    open_.erase(c.entry_);
    --count_;
    if (full_ && count_ <= low_water_) {
      full_ = false;
      relieved = true;
    }
  }
  if (relieved) {
    log::info("tovi_local_api", "connections below the limit again", {{"limit", std::to_string(limit_)}});
  }
}

void ConnectionTable::replace(Connection& c, const std::shared_ptr<Connection>& next) {
  std::lock_guard lock(mutex_);
  *c.entry_ = next;
  next->entry_ = c.entry_;
}

bool ConnectionTable::become(Connection& c, Standing next) {
  Standing now = c.standing_.load();
  if (now == next) return true;
  // Only the evictable standings are compared by age.
  if (next != Standing::Busy) c.since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  // Only an admitting thread changes it meanwhile, and only to Evicted.
  while (now != Standing::Evicted) {
    if (c.standing_.compare_exchange_weak(now, next)) return true;
  }
  return false;
}

// Pauses after a failed accept, longer while the failures go on (the listener
// stays readable while out of descriptors), and logs each run of failures once.
class AcceptBackoff {
 public:
  std::chrono::milliseconds failed(const beast::error_code& ec) {
    if (pause_.count() == 0) {
      log::warn("tovi_local_api", "failed to accept connection; pausing", {{"error", common::io_error_text(ec)}});
      pause_ = kFirst;
    } else {
      pause_ = std::min(pause_ * 2, kLongest);
    }
    return pause_;
  }

  void succeeded() {
    if (pause_.count() == 0) return;
    pause_ = {};
    log::info("tovi_local_api", "accepting connections again");
  }

 private:
  static constexpr std::chrono::milliseconds kFirst{50};
  static constexpr std::chrono::milliseconds kLongest{1000};
  std::chrono::milliseconds pause_{0};
};

}  // namespace

// One event loop per core, each with one thread: a connection is served by
// one loop at a time, so its work never runs on two threads at once and the
// loops share no lock. It may move between requests (see hand_over). The
// listener lives on the first loop.
struct HttpServer::Impl {
  // Before the first loop, so they outlive it: a pending accept on the first
  // loop holds a socket of one of them until the first loop is destroyed.
  std::vector<std::unique_ptr<asio::io_context>> more_loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  asio::io_context ioc{1};
  tcp::acceptor::rebind_executor<Executor>::other acceptor{ioc};
  std::shared_ptr<ServerContext> context;
  std::vector<std::thread> threads;
  std::once_flag accepting;
  std::size_t next_loop = 0;

  // The loops take new connections in turn; a connection moves to its
  // client's core's loop at its first request.
  asio::io_context& loop_for_next_connection() {
    const auto& loops = context->loops;
    return *loops[next_loop++ % loops.size()];
  }

  Task<void> accept_loop() {
    AcceptBackoff backoff;
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(loop_for_next_connection(), kUseTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // A client that gave up while waiting in the queue; the next one is fine.
        if (ec == asio::error::connection_aborted) continue;
        Timer pause(ioc, backoff.failed(ec));
        co_await pause.async_wait(kUseTuple);
        continue;
      }
      backoff.succeeded();
      close_on_exec(socket.native_handle());
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // Lets a write that cannot finish at once return rather than wait.
      socket.non_blocking(true, ignored);
      auto ex = socket.get_executor();
      auto conn = std::make_shared<Connection>(std::move(socket), context);
      // Idle from the moment it is admitted, not from when its loop first
      // runs it: the next client may need to take its place before that.
      if (!context->table.admit(conn)) {
        // Accepted only to be closed: a waiting client learns at once, and the
        // listener does not stay readable.
        conn->close();
        continue;
      }
      asio::co_spawn(ex, Connection::serve(std::move(conn)), asio::detached);
    }
  }

  // Starts the accept loop once, with `count` loops in all; the caller runs
  // the first loop itself when `run_first` is false.
  void begin(unsigned count, bool run_first) {
    std::call_once(accepting, [&] {
      for (unsigned i = 1; i < std::max(count, 1u); ++i) {
        more_loops.push_back(std::make_unique<asio::io_context>(1));
        // Asio opens a loop's descriptors (epoll, eventfd, timerfd) on first
        // use; open them now, so a connection never fails for want of them.
        Timer(*more_loops.back()).cancel();
        keep_running.push_back(asio::make_work_guard(*more_loops.back()));
        threads_for(*more_loops.back());
      }
      context->loops.push_back(&ioc);
      for (auto& loop : more_loops) context->loops.push_back(loop.get());
      asio::co_spawn(ioc, accept_loop(), asio::detached);
      if (run_first) threads_for(ioc);
    });
  }

  void threads_for(asio::io_context& loop) {
    threads.emplace_back([&loop] { loop.run(); });
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

std::expected<std::unique_ptr<HttpServer>, StartupError> HttpServer::bind(const SocketAddress& address,
                                                                         Router router, HostCheck hosts,
                                                                         ServerLimits limits) {
  auto impl = std::make_unique<Impl>();
  const std::size_t max_connections =
      limits.max_connections != 0 ? limits.max_connections : connection_limit_for(current_descriptor_limit().soft);
  impl->context = std::make_shared<ServerContext>(std::move(router), std::move(hosts), limits, max_connections);
  const tcp::endpoint ep = to_endpoint(address);
  const auto fail = [&](const beast::error_code& ec) {
    return std::unexpected(StartupError{"failed to bind local API to " + address.to_string(),
                                        common::io_error_text(ec)});
  };
  beast::error_code ec;
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) return fail(ec);
  close_on_exec(impl->acceptor.native_handle());
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail(ec);
  impl->acceptor.bind(ep, ec);
  if (ec) return fail(ec);
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::local_address() const { return endpoint_text(impl_->acceptor.local_endpoint()); }

std::uint16_t HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::size_t HttpServer::max_connections() const { return impl_->context->table.limit(); }

namespace {

Task<void> tick_every(std::chrono::milliseconds period, std::function<void()> tick) {
  Timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    const auto [ec] = co_await timer.async_wait(kUseTuple);
    if (ec) co_return;
    tick();
  }
}

}  // namespace

void HttpServer::every(std::chrono::milliseconds period, std::function<void()> tick) {
  asio::co_spawn(impl_->ioc, tick_every(period, std::move(tick)), asio::detached);
}

void HttpServer::run(unsigned threads) {
  impl_->begin(threads, false);
  impl_->ioc.run();
}

void HttpServer::start(unsigned threads) { impl_->begin(threads, true); }

void HttpServer::stop() {
  if (!impl_) return;
  impl_->ioc.stop();
  for (auto& loop : impl_->more_loops) loop->stop();
  for (auto& t : impl_->threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  impl_->threads.clear();
}

}  // namespace tovi::api
