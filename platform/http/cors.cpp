#include "platform/http/cors.h"

#include <algorithm>
#include <memory>

namespace http {

Layer cors_layer(CorsConfig config) {
  auto cfg = std::make_shared<const CorsConfig>(std::move(config));
  auto allowed_origin = [cfg](const Request& req) -> const std::string* {
    const std::string* origin = req.headers.first("origin");
    if (!origin) return nullptr;
    const auto& list = cfg->allowed_origins;
    return std::find(list.begin(), list.end(), *origin) != list.end() ? origin : nullptr;
  };
  Layer layer;
  layer.before = [cfg, allowed_origin](const Request& req) -> std::optional<Response> {
    // A preflight names a resource: an OPTIONS without a path ("*", of the server as a whole)
    // is none, and goes on to the router's refusal.
    if (req.method != "OPTIONS" || !req.has_path()) return std::nullopt;
    Response r = empty(200);
    r.headers.add("vary", cfg->vary);
    r.headers.set("access-control-allow-methods", cfg->allow_methods);
    r.headers.set("access-control-allow-headers", cfg->allow_headers);
    if (const std::string* origin = allowed_origin(req)) r.headers.set("access-control-allow-origin", *origin);
    return r;
  };
  layer.after = [cfg, allowed_origin](const Request& req, Response& r) {
    r.headers.add("vary", cfg->vary);
    r.headers.set("access-control-expose-headers", cfg->expose_headers);
    if (const std::string* origin = allowed_origin(req)) r.headers.set("access-control-allow-origin", *origin);
  };
  return layer;
}

}  // namespace http
