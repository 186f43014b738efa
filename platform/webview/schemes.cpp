// The two URI schemes of the framework: local content ("app://localhost/...", from the asset
// table) and the command bridge ("ipc://localhost/<command>", POSTed by core.invoke).
//
// The bridge trusts only what the engine tells it: the calling web view, and the Origin header,
// which WebKit sets itself (a page cannot forge it; a frame sends its own origin, a sandboxed
// one "null"). Requests without an Origin (no-cors fetches, images) cannot carry our custom
// header either, so both are required.
#include <fmt/format.h>

#include "platform/acl/acl.h"
#include "platform/json/json.h"
#include "platform/webview/core.h"

namespace webview::detail {
namespace {

constexpr const char* call_header = "X-Desktop-Ipc";

void respond(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
             const char* content_type, const char* origin,
             std::initializer_list<std::pair<const char*, const char*>> extra = {}) {
  const gsize size = body.size();
  auto stream = gobj::adopt(
      g_memory_input_stream_new_from_data(g_memdup2(body.data(), size), static_cast<gssize>(size), g_free));
  auto response = gobj::adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), reason);
  // The page sees only these headers, not the response's own content-type setter.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (content_type) soup_message_headers_replace(headers, "Content-Type", content_type);
  if (origin) soup_message_headers_replace(headers, "Access-Control-Allow-Origin", origin);
  for (auto& [name, value] : extra) soup_message_headers_replace(headers, name, value);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void respond_json(WebKitURISchemeRequest* request, int status, const nlohmann::json& value, const char* origin) {
  const char* reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : status == 403 ? "Forbidden"
                                            : "Method Not Allowed";
  respond(request, status, reason, json::write_compact(value),
          "application/json", origin);
}

// ---- local content ----

// The engine keeps scheme handlers for the life of the process; they serve whichever
// application runs now (one at a time).
AppCore* current_core = nullptr;

void refuse_unserved(WebKitURISchemeRequest* request) {
  gobj::Error error(g_error_new(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application has ended"));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve_local(WebKitURISchemeRequest* request, gpointer) {
  if (!current_core) return refuse_unserved(request);
  auto& core = *current_core;
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Asset> asset;
  if (core.context.assets) asset = core.context.assets->serve(path ? path : "/");
  if (!asset) {
    gobj::Error error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset for %s", path ? path : "/"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  respond(request, 200, "OK", std::move(asset->bytes), asset->mime_type.c_str(), nullptr);
}

// ---- the bridge ----

std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  auto stream = gobj::adopt(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return body;
  char buffer[16384];
  for (;;) {
    gssize n = g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<size_t>(n));
  }
  return body;
}

// The command's name from the request path; nothing when the path does not decode to a text
// (an escaped NUL, which no name holds, or a broken escape).
std::optional<std::string> command_name(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!path || *path != '/') return std::string();
  gobj::Chars decoded(g_uri_unescape_string(path + 1, nullptr));
  if (!decoded) return std::nullopt;
  return std::string(decoded.get());
}

// What the start-up script sends: 32 lowercase hex digits.
bool is_secret(std::string_view text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Plugin* find_plugin(AppCore& core, std::string_view name) {
  for (auto& plugin : core.plugins)
    if (plugin.name == name) return &plugin;
  return nullptr;
}

// Hands an admitted call to its table; a table that has no such command leaves the answer to us.
void dispatch(AppCore& core, Invoke& call, const acl::CallRoute& route) {
  const Responder responder = call.responder;
  call.command = route.command;
  CommandTable* table = &core.invoke_handler;
  if (route.target != acl::CallRoute::Target::kApp) {
    Plugin* plugin = find_plugin(core, route.plugin);
    table = plugin ? &plugin->commands : nullptr;
  }
  if (!table || !*table || !(*table)(call)) responder.reject(fmt::format("Command {} not found", call.full_name));
}

void serve_bridge(WebKitURISchemeRequest* request, gpointer) {
  if (!current_core) return refuse_unserved(request);
  auto& core = *current_core;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  if (!origin || !*origin || std::string_view(origin) == "null")
    return respond_json(request, 403, "calls need a page origin", nullptr);

  if (method && std::string_view(method) == "OPTIONS") {
    // The preflight of a call: admit our header; the call itself is judged when it comes.
    return respond(request, 204, "No Content", "", nullptr, origin,
                   {{"Access-Control-Allow-Methods", "POST"},
                    {"Access-Control-Allow-Headers", "Content-Type, X-Desktop-Ipc"},
                    {"Access-Control-Max-Age", "600"}});
  }
  if (!method || std::string_view(method) != "POST") return respond_json(request, 405, "calls are POSTed", origin);
  const char* secret = soup_message_headers_get_one(headers, call_header);
  if (!secret) return respond_json(request, 403, "not a bridge call", origin);

  WindowState* window = core.find_window(webkit_uri_scheme_request_get_web_view(request));
  if (!window) return respond_json(request, 403, "the calling web view is not one of ours", origin);
  // The document's first call tells its secret, which its deliveries will carry. A call that
  // comes under a document that already has one changes nothing: if the engine has committed
  // the next document and we have not heard yet, that is the next document's call, and what is
  // delivered under this document must still go to the old one alone, which drops it by now.
  // Nor does a late call of the document before teach the next one its secret.
  if (window->secret.empty() && is_secret(secret) && secret != window->ended_secret) window->secret = secret;

  auto name = command_name(request);
  if (!name)
    return respond_json(request, 400, fmt::format("the command path `{}` is malformed",
                                                  webkit_uri_scheme_request_get_path(request) + 1), origin);
  Invoke call;
  call.full_name = std::move(*name);
  call.window_label = window->label;
  call.webview_label = window->label;
  call.document = window->document;
  call.origin.local = std::string_view(origin) == local_origin;
  call.origin.url = std::string(origin) + "/";
  call.app = core.handle();

  std::string body = read_body(request);
  const char* type = soup_message_headers_get_content_type(headers, nullptr);
  if (type && std::string_view(type) == "application/json") {
    if (body.empty()) {
      call.payload = nlohmann::json::object();
    } else {
      auto parsed = json::parse(body);
      if (!parsed)
        return respond_json(request, 400, "the call's arguments are not valid JSON: " + parsed.error().detail(), origin);
      call.payload = std::move(*parsed);
    }
  } else {
    call.payload = std::move(body);
  }

  // The answer may come later and from any thread: keep the request until then, on this thread.
  const uint64_t id = core.next_request++;
  core.pending.emplace(id, gobj::retain(request));
  call.responder = Responder([weak = core.weak_from_this(), id](bool ok, nlohmann::json value) {
    auto core = weak.lock();
    if (!core) return;
    core->post([core, id, ok, value = std::move(value)] { finish_call(*core, id, ok, value); });
  });

  // Without an authority nothing is granted.
  auto route = core.context.authority
                   ? core.context.authority->decide(call.full_name, call.window_label, call.webview_label,
                                                    call.origin)
                   : vel::Result<acl::CallRoute>(vel::fail(fmt::format("Command {} not allowed by ACL", call.full_name)));
  if (!route) return call.responder.reject(route.error().message);
  call.grants = route->grants;
  dispatch(core, call, *route);
}

}  // namespace

void finish_call(AppCore& core, uint64_t request_id, bool ok, const nlohmann::json& value) {
  auto it = core.pending.find(request_id);
  if (it == core.pending.end()) return;
  gobj::Ptr<WebKitURISchemeRequest> request = std::move(it->second);
  core.pending.erase(it);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request.get());
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  respond_json(request.get(), ok ? 200 : 400, value, origin);
}

void release_schemes() { current_core = nullptr; }

void register_schemes(AppCore& core) {
  static bool registered = false;
  current_core = &core;
  if (std::exchange(registered, true)) return;
  webkit_web_context_register_uri_scheme(core.web_context, local_scheme, serve_local, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(core.web_context, bridge_scheme, serve_bridge, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core.web_context);
  for (const char* scheme : {local_scheme, bridge_scheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

}  // namespace webview::detail
