/*
 * Turns the page's "start" and "cancel" calls into calls on one Listeners object, which the
 * command table and the exit hook share. Start decodes an optional config, fills a missing
 * response from the "oauth" plug-in configuration, and gives the listener a delivery function that
 * emits the callback URL to the page; cancel decodes a port and sends the stop signal to it.
 */
#include "oauth-loopback/plugin.h"

#include <fmt/format.h>

#include <memory>

#include "platform/url/url.h"
#include "platform/webview/args.h"
#include "platform/webview/command_table.h"
#include "platform/webview/context.h"

namespace oauth {

void deliver_callback(const webview::AppHandle& app, const std::string& url_text) {
  // The parse only chooses the event: the URL event carries the text as received, not as the
  // parser would write it back.
  if (auto parsed = url::parse(url_text)) {
    app.emit("oauth://url", nlohmann::json(url_text));
  } else {
    app.emit("oauth://invalid-url", nlohmann::json(parsed.error().message));
  }
}

namespace plugin_impl {

vel::Result<uint16_t> start(Listeners& listeners, const webview::AppHandle& app, std::optional<OauthConfig> config) {
  OauthConfig settled = config.value_or(OauthConfig{});
  // A response given in the call wins; the plug-in configuration's "oauth" entry is used only when
  // it holds a string, and any other value leaves the default page.
  if (!settled.response) {
    const auto& plugins = app.context().plugin_config;
    if (auto it = plugins.find("oauth"); it != plugins.end() && it->is_string()) {
      settled.response = it->get<std::string>();
    }
  }
  // The lambda keeps its own copy of the app handle, since it runs on the listener's thread after
  // this call has returned.
  return listeners.start(settled, [app](std::string url_text) { deliver_callback(app, url_text); });
}

vel::Status cancel(Listeners& listeners, uint16_t port) { return listeners.cancel(port); }

}  // namespace plugin_impl

namespace {

void start(Listeners& listeners, webview::Invoke& call) {
  auto raw = webview::find_arg(call, "config");
  if (!raw) return call.responder.reject(raw.error().message);
  // An absent config argument means the defaults; a present one must decode, or the call is
  // rejected with a message naming the argument.
  auto config = *raw ? decode_config(**raw) : vel::Result<std::optional<OauthConfig>>(std::nullopt);
  if (!config) return call.responder.reject(webview::invalid_args("config", call.command, config.error().message));
  auto port = plugin_impl::start(listeners, call.app, std::move(*config));
  if (port) {
    call.responder.resolve(*port);
  } else {
    call.responder.reject(port.error().message);
  }
}

void cancel(Listeners& listeners, webview::Invoke& call) {
  auto raw = webview::require_arg(call, "port");
  auto port = raw ? decode_port(**raw) : vel::Result<uint16_t>(std::unexpected(raw.error()));
  if (!raw) {
    call.responder.reject(raw.error().message);
  } else if (!port) {
    call.responder.reject(webview::invalid_args("port", call.command, port.error().message));
  } else if (auto done = plugin_impl::cancel(listeners, *port)) {
    call.responder.resolve(nullptr);
  } else {
    call.responder.reject(done.error().message);
  }
}

constexpr webview::Entry<Listeners, void> kCommands[] = {
    {"start", start},
    {"cancel", cancel},
};

}  // namespace

bool oauth_command_table(Listeners& listeners, webview::Invoke& call) {
  return webview::run_entry(kCommands, listeners, call);
}

webview::Plugin init() {
  auto listeners = std::make_shared<Listeners>();
  webview::Plugin plugin;
  plugin.name = "oauth";
  plugin.commands = [listeners](webview::Invoke& call) { return oauth_command_table(*listeners, call); };
  plugin.on_exit = [listeners](webview::AppHandle) { listeners->stop_all(); };
  return plugin;
}

}  // namespace oauth
