#include "local_api/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>

#include <mutex>
#include <thread>
#include <vector>

#include "common/io_error.hpp"
#include "common/logging.hpp"
#include "local_api/http/json_body.hpp"
#include "local_api/http/security_headers.hpp"

namespace tovi::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Asio opens its sockets without close-on-exec; the listener and client
// connections must not live on in the programs provisioning starts.
void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}
constexpr std::string_view kKeepAliveComment = ": keep-alive\n\n";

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

// Waits on the connection's strand for a handler that may answer from
// another thread.
class PendingAnswer : public std::enable_shared_from_this<PendingAnswer> {
 public:
  explicit PendingAnswer(const asio::any_io_executor& ex) : timer_(ex) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }

  void deliver(HttpResponse r) {
    {
      std::lock_guard lock(mutex_);
      answer_ = std::move(r);
    }
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }

  asio::awaitable<HttpResponse> wait() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (answer_) co_return std::move(*answer_);
      }
      co_await timer_.async_wait(kUseTuple);
    }
  }

 private:
  std::mutex mutex_;
  std::optional<HttpResponse> answer_;
  asio::steady_timer timer_;
};

template <class Body>
void copy_headers(http::response<Body>& out, const HttpResponse& in) {
  for (const auto& [name, value] : in.headers) out.insert(name, value);
}

class Connection {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const Router> router)
      : socket_(std::move(socket)), router_(std::move(router)) {}

  asio::awaitable<void> serve() {
    // Unread request bytes at close would reset the connection and could
    // destroy the answer before the client reads it.
    bool linger = false;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kRequestBodyLimit);
      auto [ec, n] = co_await http::async_read_header(socket_, buffer_, parser, kUseTuple);
      // A declared length over the limit is refused as soon as the header is in.
      bool overflow = ec == http::error::body_limit;
      if (ec && !overflow) {
        if (ec != http::error::end_of_stream && ec != asio::error::eof &&
            ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
          HttpResponse bad = HttpResponse::empty(400);
          co_await send(bad, false, 11);
        }
        break;
      }
      const auto& head = parser.get();
      const unsigned version = head.version();
      bool keep_alive = head.keep_alive();
      const bool is_head = head.method() == http::verb::head;

      HttpRequest request;
      request.method = std::string(head.method_string());
      request.target = std::string(head.target());
      request.path = std::string(path_of_target(request.target));
      request.headers.reserve(16);
      for (const auto& field : head) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }

      if (overflow) keep_alive = false;
      if (!overflow && !parser.is_done()) {
        if (auto expect = request.header("expect"); expect && iequals(*expect, "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, version};
          auto [wec, wn] = co_await http::async_write(socket_, cont, kUseTuple);
          if (wec) break;
        }
        auto [rec, rn] = co_await http::async_read(socket_, buffer_, parser, kUseTuple);
        if (rec == http::error::body_limit) {
          overflow = true;
          keep_alive = false;  // the rest of the body is still on the wire
        } else if (rec) {
          break;
        }
      }
      if (!overflow) request.body = std::move(parser.get().body());

      HttpResponse answer = co_await answer_for(request, overflow);
      if (!co_await send(answer, is_head, version, keep_alive)) break;
      if (!keep_alive) {
        linger = overflow;
        break;
      }
    }
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (linger) co_await drain();
    socket_.close(ignored);
  }

 private:
  // Reads and drops what the client still sends, for a short while.
  asio::awaitable<void> drain() {
    asio::steady_timer limit(socket_.get_executor(), std::chrono::seconds(2));
    limit.async_wait([this](const beast::error_code& ec) {
      if (!ec) {
        beast::error_code ignored;
        socket_.cancel(ignored);
      }
    });
    std::array<char, 16384> sink;
    std::size_t total = 0;
    while (total < (std::size_t{4} << 20)) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), kUseTuple);
      if (ec) break;
      total += n;
    }
    limit.cancel();
  }

  asio::awaitable<HttpResponse> answer_for(HttpRequest& request, bool overflow) {
    const Route* route = router_->find(request.method, request.path);
    if (route != nullptr && route->body == BodyKind::Json) {
      // Content type first, then size; the syntax and shape come in the handler.
      if (auto refusal = content_type_refusal(request)) co_return std::move(*refusal);
      if (overflow) co_return body_too_large_response();
    }
    auto pending = std::make_shared<PendingAnswer>(socket_.get_executor());
    router_->dispatch(request, Responder([pending](HttpResponse r) { pending->deliver(std::move(r)); }));
    co_return co_await pending->wait();
  }

  // Writes one answer; false when the connection is gone.
  asio::awaitable<bool> send(HttpResponse& answer, bool is_head, unsigned version, bool keep_alive = false) {
    local_api_security_headers(answer);
    if (answer.events && !is_head) co_return co_await send_events(answer, version);
    // A HEAD of a stream gets the stream's header and nothing more.
    answer.events.reset();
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
          auto [wec, wn] = co_await http::async_write(socket_, head, kUseTuple);
          co_return !wec;
        }
        res.body() = std::move(file);
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(socket_, res, kUseTuple);
        co_return !wec;
      }
      HttpResponse missing = HttpResponse::empty(404);
      local_api_security_headers(missing);
      answer = std::move(missing);
    }
    http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
    copy_headers(res, answer);
    res.keep_alive(keep_alive);
    // Answers that never have a body carry no length either.
    const bool bodiless = answer.status < 200 || answer.status == 204 || answer.status == 304;
    if (!bodiless) res.content_length(answer.body.size());
    if (!is_head && !bodiless) res.body() = std::move(answer.body);
    auto [wec, wn] = co_await http::async_write(socket_, res, kUseTuple);
    co_return !wec;
  }

  asio::awaitable<bool> write_chunk(std::string_view data) {
    auto [ec, n] = co_await asio::async_write(socket_, http::make_chunk(asio::buffer(data)), kUseTuple);
    co_return !ec;
  }

  // Event streams run until the client goes away; the connection ends with them.
  asio::awaitable<bool> send_events(HttpResponse& answer, unsigned version) {
    const std::shared_ptr<EventSource> source = answer.events;
    http::response<http::empty_body> res{static_cast<http::status>(answer.status), version};
    copy_headers(res, answer);
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    auto [hec, hn] = co_await http::async_write_header(socket_, sr, kUseTuple);
    if (hec) co_return false;

    auto timer = std::make_shared<asio::steady_timer>(socket_.get_executor());
    const auto ex = socket_.get_executor();
    const std::function<void()> wake = [weak = std::weak_ptr(timer), ex] {
      asio::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    };
    const auto interval = source->keep_alive_interval();
    auto deadline = asio::steady_timer::clock_type::now() + interval;
    bool open = true;
    while (open) {
      while (auto chunk = source->next(wake)) {
        if (!(open = co_await write_chunk(*chunk))) break;
        deadline = asio::steady_timer::clock_type::now() + interval;
      }
      if (!open) break;
      timer->expires_at(deadline);
      auto [ec] = co_await timer->async_wait(kUseTuple);
      if (!ec) {
        open = co_await write_chunk(kKeepAliveComment);
        deadline = asio::steady_timer::clock_type::now() + interval;
      }
    }
    source->cancel();
    co_return false;
  }

  tcp::socket socket_;
  std::shared_ptr<const Router> router_;
  beast::flat_buffer buffer_;
};

}  // namespace

struct HttpServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::shared_ptr<const Router> router;
  std::vector<std::thread> threads;
  std::once_flag accepting;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kUseTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        log::warn("tovi_local_api", "failed to accept connection", {{"error", common::io_error_text(ec)}});
        // Out of descriptors and the like: give the system a moment.
        asio::steady_timer pause(ioc, std::chrono::milliseconds(100));
        co_await pause.async_wait(kUseTuple);
        continue;
      }
      close_on_exec(socket.native_handle());
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto ex = socket.get_executor();
      auto conn = std::make_shared<Connection>(std::move(socket), router);
      asio::co_spawn(ex, [conn]() -> asio::awaitable<void> { co_await conn->serve(); }, asio::detached);
    }
  }

  void begin_accepting() {
    std::call_once(accepting, [this] { asio::co_spawn(ioc, accept_loop(), asio::detached); });
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

std::expected<std::unique_ptr<HttpServer>, StartupError> HttpServer::bind(const SocketAddress& address,
                                                                         Router router) {
  auto impl = std::make_unique<Impl>();
  impl->router = std::make_shared<const Router>(std::move(router));
  const tcp::endpoint ep = to_endpoint(address);
  const auto fail = [&](const beast::error_code& ec) {
    return std::unexpected(StartupError{"failed to bind local API to " + address.to_string(),
                                        common::io_error_text(ec)});
  };
  beast::error_code ec;
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) return fail(ec);
  close_on_exec(impl->acceptor.native_handle());
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail(ec);
  impl->acceptor.bind(ep, ec);
  if (ec) return fail(ec);
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::local_address() const { return endpoint_text(impl_->acceptor.local_endpoint()); }

std::uint16_t HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void HttpServer::run(unsigned threads) {
  impl_->begin_accepting();
  for (unsigned i = 1; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
}

void HttpServer::start(unsigned threads) {
  impl_->begin_accepting();
  for (unsigned i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

void HttpServer::stop() {
  if (!impl_) return;
  impl_->ioc.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  impl_->threads.clear();
}

}  // namespace tovi::api
