#include "src/server/routes.h"

#include "build-settings/build_settings.h"
#include "platform/http/cors.h"
#include "platform/http/extract.h"
#include "src/server/auth.h"
#include "src/server/bodies.h"
#include "src/server/command_handler.h"
#include "src/server/session_handler.h"
#include "src/server/ws_handler.h"

namespace server {
namespace {

http::Response decode_rejection(const json::DecodeError& e) {
  return e.error_class == json::ErrorClass::Syntax ? http::json_syntax_rejection(e.detail())
                                                   : http::json_data_rejection(e.detail());
}

std::optional<http::Response> json_content_type(http::Request& req) { return http::require_json_content_type(req); }

// Path parameters of a matched route always exist; decode_path_params has filled them.
const std::string& param(const http::Request& req, std::string_view name) { return *req.param(name); }

// The command name becomes the tool's first argument, which would end at a NUL ("%00"): a name
// holding one is turned away before anything is written or started.
std::optional<http::Response> command_without_nul(http::Request& req) {
  if (param(req, "command").find('\0') == std::string::npos) return std::nullopt;
  return http::text(400, "Invalid URL: NUL character in `command`");
}

http::CorsConfig cors_config() {
  http::CorsConfig c;
  c.allowed_origins = {std::string(build_settings::dashboard_origin), std::string(build_settings::development_origin)};
  c.allow_methods = "GET,POST,OPTIONS";
  c.allow_headers = "*";
  c.expose_headers = "access-control-allow-private-network";
  c.vary = "origin, access-control-request-method, access-control-request-headers";
  return c;
}

}  // namespace

http::Response to_response(Reply reply) {
  if (reply.body.empty() && reply.content_type.empty()) return http::empty(reply.status);
  http::Response r = http::text(reply.status, std::move(reply.body));
  if (!reply.content_type.empty()) r.headers.set("content-type", reply.content_type);
  return r;
}

http::Router build_router(AppState state) {
  http::Router router;

  http::Endpoint main;
  main.checks = {[](http::Request& req) { return http::websocket_upgrade_test(req); }};
  main.handle = [st = state.clone()](http::Request& req) { return main_ws(req, st); };
  router.route("GET", std::string(routes::main_socket), std::move(main));

  http::Endpoint session;
  session.checks = {http::decode_path_params, [](http::Request& req) { return http::websocket_upgrade_test(req); }};
  session.handle = [st = state.clone()](http::Request& req) { return session_ws(param(req, "session_id"), req, st); };
  router.route("GET", std::string(routes::session_socket), std::move(session));

  http::Endpoint create;
  create.checks = {json_content_type};
  create.body_limit = http::default_body_limit;
  create.handle = [st = state.clone()](http::Request& req) {
    auto body = read_create_session_body(req.body);
    if (!body) return decode_rejection(body.error());
    return to_response(create_session(st, body->clientId));
  };
  router.route("POST", std::string(routes::create_session), std::move(create));

  http::Endpoint start;
  start.checks = {http::decode_path_params, command_without_nul, json_content_type};
  start.body_limit = http::default_body_limit;
  start.blocking = true;  // the run's directory, its configuration file and its start
  start.handle = [st = state.clone()](http::Request& req) {
    auto body = read_start_body(req.body);
    if (!body) return decode_rejection(body.error());
    return to_response(start_command(st, param(req, "command"), param(req, "session_id"), std::move(*body)));
  };
  router.route("POST", std::string(routes::start_command), std::move(start));

  http::Endpoint resize;
  resize.checks = {http::decode_path_params, json_content_type};
  resize.body_limit = http::default_body_limit;
  resize.handle = [st = state.clone()](http::Request& req) {
    auto body = read_resize_body(req.body);
    if (!body) return decode_rejection(body.error());
    return to_response(resize_pty(st, param(req, "session_id"), body->cols, body->rows));
  };
  router.route("POST", std::string(routes::resize), std::move(resize));

  router.layer(require_auth_header(state.clone()));
  router.layer(http::cors_layer(cors_config()));
  return router;
}

}  // namespace server
