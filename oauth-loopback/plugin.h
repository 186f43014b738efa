#pragma once
// The "oauth" plug-in: lets the page start a sign-in listener on 127.0.0.1 and cancel it.
//   plugin:oauth|start  { config?: { ports?: number[], response?: string } }  -> port
//   plugin:oauth|cancel { port: number }                                       -> null
// The callback arrives as the page event "oauth://url" (the URL text as the browser had it) or
// "oauth://invalid-url" (the URL parser's error text). The plug-in owns the listeners it starts
// and ends them at the application's exit.
#include <optional>

#include "oauth-loopback/listeners.h"
#include "platform/webview/command.h"

namespace oauth {

webview::Plugin init();

bool oauth_command_table(Listeners& listeners, webview::Invoke& call);

namespace plugin_impl {
// The failure texts are what the page sees.
vel::Result<uint16_t> start(Listeners& listeners, const webview::AppHandle& app, std::optional<OauthConfig> config);
vel::Status cancel(Listeners& listeners, uint16_t port);
}  // namespace plugin_impl

// Argument decoding, exposed for tests: the reason text on failure.
vel::Result<std::optional<OauthConfig>> decode_config(const nlohmann::json& value);
vel::Result<uint16_t> decode_port(const nlohmann::json& value);

// Emits exactly one of the two callback events through `app`.
void deliver_callback(const webview::AppHandle& app, const std::string& url_text);

}  // namespace oauth
