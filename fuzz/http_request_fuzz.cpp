// Bytes from a client, read the way the server reads a connection: Beast's
// parser with the body limit, the Host check, the JSON refusals of routes
// that take a JSON body, then the real route table on a service under a
// scratch directory. Up to a few requests per input when the client keeps
// the connection.

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "fuzz_support.hpp"
#include "local_api/http/host_check.hpp"
#include "local_api/http/json_body.hpp"
#include "local_api/http/security_headers.hpp"
#include "local_api/routes.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using namespace tovi;

constexpr int kMaxRequestsPerInput = 8;

// A connection's incoming bytes, from memory.
class ByteStream {
 public:
  explicit ByteStream(std::string_view bytes) : rest_(bytes) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    if (rest_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    const std::size_t n = asio::buffer_copy(buffers, asio::buffer(rest_.data(), rest_.size()));
    rest_.remove_prefix(n);
    return n;
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  std::string_view rest_;
};

struct Harness {
  api::LocalApiService service;
  api::Router router;
  api::HostCheck hosts;
  fs::path ui_root;
};

Harness& harness() {
  static Harness h = [] {
    const fs::path root = fuzz::scratch_root() / "http";
    api::LocalApiService service = fuzz::make_service(root);
    fuzz::stage_ready_draft(service);
    api::Router router = api::router(service);
    api::HostCheck hosts(service.recovery().hostname_path, {"setup.example"});
    return Harness{service, std::move(router), std::move(hosts), fs::canonical(root / "ui")};
  }();
  return h;
}

// The server ends the connection, without routing, when a request names no
// host (HTTP/1.1), several, or one that is not this device.
bool host_refused(const http::request_header<>& head, const api::HostCheck& hosts) {
  const auto [first, last] = head.equal_range(http::field::host);
  const auto count = std::distance(first, last);
  if (count == 0) return head.version() >= 11;
  return count > 1 || !hosts.allows(first->value());
}

// What the server does between reading a request and writing its answer.
api::HttpResponse answer_for(const api::Router& router, api::HttpRequest& request, bool overflow) {
  const api::Route* route = router.find(request.method, request.path);
  if (route != nullptr && route->body == api::BodyKind::Json) {
    if (auto refusal = api::content_type_refusal(request)) return std::move(*refusal);
    if (overflow) return api::body_too_large_response();
  }
  return fuzz::run_handler([&router](api::HttpRequest& r, api::Responder respond) {
    router.dispatch(r, std::move(respond));
  }, request);
}

void check_answer(const Harness& h, api::HttpResponse& answer) {
  if (answer.events) {
    (void)answer.events->next([] {});
    answer.events->cancel();
  }
  // A static file is always one inside the interface directory.
  if (answer.file) {
    const fs::path file = fs::weakly_canonical(*answer.file);
    const auto [end, _] = std::mismatch(h.ui_root.begin(), h.ui_root.end(), file.begin(), file.end());
    if (end != h.ui_root.end()) std::abort();
  }
  api::local_api_security_headers(answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  ByteStream stream(std::string_view(reinterpret_cast<const char*>(data), size));
  beast::flat_buffer buffer;
  bool draft_saved = false;
  for (int i = 0; i < kMaxRequestsPerInput; ++i) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(api::kRequestBodyLimit);
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    bool overflow = ec == http::error::body_limit;
    if (ec && !overflow) break;

    const auto& head = parser.get();
    if (host_refused(head, h.hosts)) break;
    bool keep_alive = head.keep_alive();
    api::HttpRequest request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    request.path = std::string(api::path_of_target(request.target));
    for (const auto& field : head) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (overflow) keep_alive = false;
    if (!overflow && !parser.is_done()) {
      http::read(stream, buffer, parser, ec);
      if (ec == http::error::body_limit) {
        overflow = true;
        keep_alive = false;
      } else if (ec) {
        break;
      }
    }
    if (!overflow) request.body = std::move(parser.get().body());

    api::HttpResponse answer = answer_for(h.router, request, overflow);
    check_answer(h, answer);
    draft_saved = draft_saved || (request.path == "/api/v1/setup/draft" && answer.status == 200 &&
                                  request.method == "PUT");
    if (!keep_alive) break;
  }
  // The next input starts from a draft ready to install again, so that an
  // install start always gets as far as its body.
  if (draft_saved) fuzz::stage_ready_draft(h.service);
  return 0;
}
