/*
 * Holds the route table and the once-only answering machinery. Every copy of a Responder shares
 * one State. The first call delivers through the sink and later calls do nothing. If the last copy
 * is dropped without any call, State's destructor sends an empty 500. Router::dispatch looks a
 * route up by method and exact path, and otherwise answers 405, runs the fallback, or answers 404.
 */
#include "local_api/http/router.hpp"

#include <atomic>

namespace tovi::api {

namespace {

class FunctionSink final : public Responder::Sink {
 public:
  explicit FunctionSink(std::function<void(HttpResponse)> send) : send_(std::move(send)) {}
  void deliver(HttpResponse response) override { send_(std::move(response)); }

 private:
  std::function<void(HttpResponse)> send_;
};

}  // namespace

struct Responder::State {
  explicit State(std::shared_ptr<Sink> s) : sink(std::move(s)) {}
  ~State() {
    // exchange tests and marks in one atomic step, so a copy answering on another thread and this
    // destructor cannot both deliver.
    if (!answered.exchange(true)) sink->deliver(HttpResponse::empty(500));
  }

  std::shared_ptr<Sink> sink;
  std::atomic<bool> answered{false};
};

Responder::Responder(std::function<void(HttpResponse)> send)
    : Responder(std::make_shared<FunctionSink>(std::move(send))) {}

Responder::Responder(std::shared_ptr<Sink> sink) : state_(std::make_shared<State>(std::move(sink))) {}

void Responder::operator()(HttpResponse response) const {
  if (!state_->answered.exchange(true)) state_->sink->deliver(std::move(response));
}

void Router::add(std::string method, std::string path, BodyKind body, Handler handler) {
  routes_.push_back(Route{std::move(method), std::move(path), body, std::move(handler)});
}

const Route* Router::find(std::string_view method, std::string_view path) const {
  // A HEAD request is looked up as GET, so a path with a GET route answers HEAD through that same
  // handler.
  const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  for (const auto& route : routes_) {
    // Routes are scanned in the order they were added; for a duplicate method and path the first
    // one wins.
    if (route.path == path && route.method == wanted) return &route;
  }
  return nullptr;
}

void Router::dispatch(HttpRequest& request, Responder respond) const {
  if (const Route* route = find(request.method, request.path)) {
    route->handler(request, std::move(respond));
    return;
  }
  // Lists every method registered for this path, in route order: GET and POST routes on it give
  // "GET,HEAD,POST".
  std::string allow;
  for (const auto& route : routes_) {
    if (route.path != request.path) continue;
    if (!allow.empty()) allow += ",";
    allow += route.method;
    if (route.method == "GET") allow += ",HEAD";
  }
  if (!allow.empty()) {
    HttpResponse r = HttpResponse::empty(405);
    r.set_header("allow", std::move(allow));
    respond(std::move(r));
    return;
  }
  if (fallback_) {
    (*fallback_)(request, std::move(respond));
    return;
  }
  respond(HttpResponse::empty(404));
}

std::string_view path_of_target(std::string_view target) noexcept {
  // With no '?' find gives npos and the whole target is kept.
  return target.substr(0, target.find('?'));
}

}  // namespace tovi::api
