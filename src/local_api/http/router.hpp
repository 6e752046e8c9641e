#pragma once

// The route table: (method, exact path) -> handler, in registration order.
// Query strings are ignored; paths that match no route go to the fallback.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_api/http/http_types.hpp"

namespace tovi::api {

// Answers a request exactly once, from any thread. Dropping it unanswered
// answers 500.
class Responder {
 public:
  // Where the answer goes.
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void deliver(HttpResponse response) = 0;
  };

  explicit Responder(std::function<void(HttpResponse)> send);
  explicit Responder(std::shared_ptr<Sink> sink);
  void operator()(HttpResponse response) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using Handler = std::function<void(HttpRequest&, Responder)>;

// A handler that answers before it returns.
template <class F>
Handler answer_now(F f) {
  return [f = std::move(f)](HttpRequest& request, Responder respond) { respond(f(request)); };
}

// Json bodies are refused (415, 413) before the handler runs. Every other
// body is read up to the limit and left to the handler; one over the limit
// arrives empty, and the connection closes after the answer.
enum class BodyKind { None, Json, OptionalJson };

struct Route {
  std::string method;
  std::string path;
  BodyKind body = BodyKind::None;
  Handler handler;
};

class Router {
 public:
  void add(std::string method, std::string path, BodyKind body, Handler handler);
  void set_fallback(Handler handler) { fallback_ = std::move(handler); }

  const std::vector<Route>& routes() const { return routes_; }

  // The route a request goes to, if any. HEAD is served by the GET route.
  const Route* find(std::string_view method, std::string_view path) const;

  // Runs the matching handler, the fallback, or answers 405 / 404 itself.
  void dispatch(HttpRequest& request, Responder respond) const;

 private:
  std::vector<Route> routes_;
  std::optional<Handler> fallback_;
};

// "/a/b?x=1" -> "/a/b".
std::string_view path_of_target(std::string_view target) noexcept;

}  // namespace tovi::api
