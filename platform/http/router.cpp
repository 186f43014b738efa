#include "platform/http/router.h"

#include <algorithm>

namespace http {

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

namespace {

bool is_param(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

Router::Router() {
  not_found_.handle = [](Request&) { return empty(404); };
  wrong_method_.handle = [](Request&) { return empty(405); };
  no_path_.handle = [](Request&) { return empty(400); };
}

void Router::route(std::string method, std::string pattern, Endpoint endpoint) {
  auto it = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.pattern == pattern; });
  if (it == routes_.end()) {
    Route r;
    r.pattern = pattern;
    for (auto s : split_path(pattern)) r.segments.emplace_back(s);
    routes_.push_back(std::move(r));
    it = routes_.end() - 1;
  }
  it->methods.emplace_back(std::move(method), std::move(endpoint));
}

void Router::layer(Layer layer) { layers_.push_back(std::move(layer)); }

Exchange Router::begin(Request& req) const {
  Exchange ex;
  ex.router_ = this;

  // Pick the matching route that is most specific from the left. A request without a path has
  // none to match, however much its target's text reads like one.
  const auto segments = split_path(req.path);
  const auto candidates = req.has_path() ? std::span<const Route>(routes_) : std::span<const Route>();
  const Route* best = nullptr;
  std::vector<bool> best_fixed;
  for (const auto& r : candidates) {
    if (r.segments.size() != segments.size()) continue;
    std::vector<bool> fixed(segments.size());
    bool ok = true;
    for (size_t i = 0; ok && i < segments.size(); ++i) {
      fixed[i] = !is_param(r.segments[i]);
      ok = fixed[i] ? r.segments[i] == segments[i] : !segments[i].empty();
    }
    if (ok && (!best || fixed > best_fixed)) {
      best = &r;
      best_fixed = std::move(fixed);
    }
  }

  req.params.clear();
  req.route.clear();
  if (!best) {
    ex.endpoint_ = req.has_path() ? &not_found_ : &no_path_;
  } else {
    req.route = best->pattern;
    for (size_t i = 0; i < segments.size(); ++i) {
      if (is_param(best->segments[i])) {
        const auto& s = best->segments[i];
        req.params.emplace_back(s.substr(1, s.size() - 2), std::string(segments[i]));
      }
    }
    const bool head = req.method == "HEAD";
    for (const auto& [m, e] : best->methods) {
      if (m == req.method || (head && m == "GET")) {
        ex.endpoint_ = &e;
        break;
      }
    }
    if (!ex.endpoint_) {
      ex.endpoint_ = &wrong_method_;
      for (const auto& [m, e] : best->methods) {
        if (!ex.allow_.empty()) ex.allow_ += ',';
        ex.allow_ += m;
        if (m == "GET") ex.allow_ += ",HEAD";
      }
    }
  }

  // Layers, outermost first.
  for (size_t i = layers_.size(); i-- > 0;) {
    if (layers_[i].before) {
      if (auto r = layers_[i].before(req)) {
        ex.answer_ = ex.complete(req, std::move(*r));
        return ex;
      }
    }
    ++ex.layers_passed_;
  }

  for (const auto& check : ex.endpoint_->checks) {
    if (auto r = check(req)) {
      ex.answer_ = ex.complete(req, std::move(*r));
      return ex;
    }
  }
  if (ex.endpoint_->body_limit) return ex;
  ex.answer_ = ex.complete(req, ex.endpoint_->handle(req));
  return ex;
}

size_t Exchange::body_limit() const { return endpoint_->body_limit.value_or(0); }

Response Exchange::finish(Request& req) { return complete(req, endpoint_->handle(req)); }

Response Exchange::reject(const Request& req, Response rejection) { return complete(req, std::move(rejection)); }

// Layers are kept innermost first, so the ones a request went through are the last ones.
std::span<const Layer> Exchange::passed_layers() const {
  return std::span<const Layer>(router_->layers_).last(layers_passed_);
}

bool Exchange::admits(const Request& req) const {
  for (const Layer& layer : passed_layers())
    if (layer.admits && layer.admits(req)) return true;
  return false;
}

Response Exchange::complete(const Request& req, Response r) const {
  // A layer that answered itself does not see its own answer; the ones outside it do.
  for (const Layer& layer : passed_layers())
    if (layer.after) layer.after(req, r);
  if (admits(req)) r.admitted = true;
  if (!allow_.empty()) r.headers.set("allow", allow_);
  return r;
}

}  // namespace http
