#include "platform/plugins/websocket/commands.h"

#include <fmt/format.h>

#include "platform/plugins/common/text.h"
#include "platform/url/url.h"
#include "platform/webview/args.h"
#include "platform/webview/command_table.h"

namespace plugins::websocket {

vel::Result<ConnectConfig> read_url(const std::string& text) {
  auto u = url::parse(text);
  if (!u) return std::unexpected(u.error());
  if (u->scheme != "ws" && u->scheme != "wss")
    return vel::fail(fmt::format("unsupported URL scheme {}: a WebSocket URL starts with ws: or wss:", u->scheme));
  ConnectConfig c;
  c.url = u->href();  // host, port and target below come from the same reading
  c.tls = u->scheme == "wss";
  const std::string host = u->host_str();
  c.host = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  c.port = u->port.value_or(*url::default_port(u->scheme));
  c.host_header = u->port ? fmt::format("{}:{}", host, *u->port) : host;
  c.target = u->path.empty() ? "/" : u->path;
  if (u->query) c.target += "?" + *u->query;
  return c;
}

bool Commands::handle(webview::Invoke& call) {
  static constexpr webview::Entry<Commands, void> kCommands[] = {
      {"connect", [](Commands& self, webview::Invoke& call) { self.connect(call); }},
      {"send",
       [](Commands& self, webview::Invoke& call) {
         auto id = take_id(call, "id");
         if (rejected(call, id)) return;
         auto message = webview::require_arg(call, "message");
         if (rejected(call, message)) return;
         self.client_->send(*id, **message, call.responder, call.document);
       }},
  };
  return webview::run_entry(kCommands, *this, call);
}

void Commands::connect(webview::Invoke& call) {
  auto text = webview::take_string(call, "url");
  if (rejected(call, text)) return;
  auto callback = take_id(call, "onMessage", UINT32_MAX);
  if (rejected(call, callback)) return;
  auto config = read_url(*text);
  if (rejected(call, config)) return;

  auto headers = webview::find_arg(call, "headers");
  if (rejected(call, headers)) return;
  if (*headers) {
    auto list = read_header_list(**headers, "");
    if (!list) return call.responder.reject(webview::invalid_args("headers", call.command, list.error().message));
    config->headers = std::move(*list);
  }
  auto protocols = webview::find_arg(call, "protocols");
  if (rejected(call, protocols)) return;
  if (*protocols && !(*protocols)->is_null()) {
    const auto& list = **protocols;
    bool texts = list.is_array();
    if (texts)
      for (const auto& p : list) texts = texts && p.is_string() && is_token(p.get<std::string>());
    if (!texts)
      return call.responder.reject(webview::invalid_args("protocols", call.command, "expected a list of protocol names"));
    for (const auto& p : list) config->protocols.push_back(p.get<std::string>());
  }
  client_->connect(std::move(*config), make_sink_(call, *callback), call.responder, call.document);
}

}  // namespace plugins::websocket
