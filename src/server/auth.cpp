#include "src/server/auth.h"

#include <memory>

#include "platform/http/extract.h"
#include "src/server/routes.h"

namespace server {

bool token_matches(std::string_view offered, std::string_view token) {
  // Every byte of the token is looked at whatever the offered text holds; only the length
  // of the offered text (which its sender knows) shapes the time taken.
  unsigned diff = offered.size() == token.size() ? 0u : 1u;
  for (size_t i = 0; i < token.size(); ++i) {
    const unsigned char o = i < offered.size() ? static_cast<unsigned char>(offered[i]) : 0;
    diff |= o ^ static_cast<unsigned char>(token[i]);
  }
  volatile unsigned result = diff;
  return result == 0;
}

http::Layer require_auth_header(AppState state) {
  auto st = std::make_shared<const AppState>(std::move(state));
  http::Layer layer;
  // A socket handshake carries the token in its subprotocol instead; the socket handler
  // checks it there.
  auto socket_upgrade = [](const http::Request& req) {
    return req.method == "GET" && (req.route == routes::main_socket || req.route == routes::session_socket) &&
           vel::ascii_iequals(http::visible_ascii_header(req, "upgrade"), "websocket");
  };
  layer.before = [st, socket_upgrade](const http::Request& req) -> std::optional<http::Response> {
    if (req.method == "OPTIONS") return std::nullopt;
    if (socket_upgrade(req)) return std::nullopt;
    if (token_matches(http::visible_ascii_header(req, "authorization"), st->token)) return std::nullopt;
    return http::empty(401);
  };
  // A request that showed the token, in either place, frees its connection from the server's
  // bound on connections that have shown none yet.
  layer.admits = [st, socket_upgrade](const http::Request& req) {
    return token_matches(http::visible_ascii_header(req, "authorization"), st->token) ||
           (socket_upgrade(req) && token_matches(http::visible_ascii_header(req, "sec-websocket-protocol"), st->token));
  };
  return layer;
}

}  // namespace server
