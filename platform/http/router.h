#pragma once
// Routing by path pattern with parameters, layers around every answer, and the staged run of an
// endpoint: checks on the request head, then (for endpoints that take one) the body, then the
// handler.
//
// Patterns are "/"-separated; a segment written "{name}" is a parameter that matches one whole,
// non-empty segment. Among the routes that match a path, the one with a fixed segment at the
// first place where they differ wins. HEAD goes to a GET route and its answer's body is dropped
// by the connection. A path without a route gets 404; a path whose route lacks the method gets
// 405 with `allow`, and the `allow` header is added to whatever answer comes back on that road
// (the layers' own answers included). A request without a path (Request::has_path) matches no
// route and gets 400; like 404 it goes through the layers, so a layer that refuses (the token
// check) still answers first and a peer without credentials learns nothing of the target.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.h"

namespace http {

struct Endpoint {
  // Run in order on the request head before any byte of the body is read; the first that
  // answers turns the request away.
  std::vector<std::function<std::optional<Response>(Request&)>> checks;
  // When set, the body (at most this many bytes) is read before the handler runs.
  std::optional<size_t> body_limit;
  std::function<Response(Request&)> handle;
  // A handler that may block (it makes files, starts processes) runs on the blocking pool, and
  // its answer goes out from the connection's own thread: that thread serves many connections,
  // and one blocked call there would leave all of them unanswered, pings included. Only for
  // endpoints with a body_limit.
  bool blocking = false;
};

// A layer sees every request before what it wraps and every answer after it. `before` may answer
// in place of everything inside; `after` may change any answer that comes back through it.
struct Layer {
  std::function<std::optional<Response>(const Request&)> before;
  std::function<void(const Request&, Response&)> after;
  // Whether a request that went through this layer showed the peer's credentials: its answer is
  // then `Response::admitted`, and a blocking handler's connection is admitted before it runs.
  std::function<bool(const Request&)> admits;
};

class Router;

// One request's way through the router.
class Exchange {
 public:
  // Whether the connection must read the body (up to body_limit()) and then call finish().
  bool needs_body() const { return !answer_.has_value(); }
  size_t body_limit() const;
  // The answer when no body is needed.
  Response take_answer() { return std::move(*answer_); }
  // Runs the handler on the request with its body.
  Response finish(Request& req);
  // Whether finish() may block, and belongs on the blocking pool.
  bool finish_blocks() const { return endpoint_->blocking; }
  // Whether a layer the request went through admits it (see Layer::admits).
  bool admits(const Request& req) const;
  // A failure while the body was read: the rejection goes out through the layers.
  Response reject(const Request& req, Response rejection);

 private:
  friend class Router;
  Response complete(const Request& req, Response r) const;
  std::span<const Layer> passed_layers() const;

  const Router* router_ = nullptr;
  const Endpoint* endpoint_ = nullptr;
  size_t layers_passed_ = 0;  // how many layers, outermost first, the request went through
  std::string allow_;         // set on the wrong-method road
  std::optional<Response> answer_;
};

class Router {
 public:
  Router();
  // Routes are matched as described above; the same pattern may be given for several methods.
  void route(std::string method, std::string pattern, Endpoint endpoint);
  // Wraps every route, every wrong-method answer and the not-found answer; each layer added
  // goes outside the ones added before.
  void layer(Layer layer);

  // Matches the request, fills req.route and req.params, and runs layers and checks.
  Exchange begin(Request& req) const;

 private:
  friend class Exchange;
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;
    std::vector<std::pair<std::string, Endpoint>> methods;  // in the order added
  };

  std::vector<Route> routes_;
  std::vector<Layer> layers_;  // innermost first
  Endpoint not_found_;
  Endpoint wrong_method_;
  Endpoint no_path_;
};

// Splits a path after its leading "/" into segments ("" for "/").
std::vector<std::string_view> split_path(std::string_view path);

}  // namespace http
