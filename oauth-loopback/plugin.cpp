#include "oauth-loopback/plugin.h"

#include <fmt/format.h>

#include "platform/url/url.h"
#include "platform/webview/context.h"

namespace oauth {
namespace {

// The page's call: takes one argument by key from the top-level object.
const nlohmann::json* argument(const webview::Invoke& call, const char* key, std::string& reason) {
  if (const auto* bytes = std::get_if<std::string>(&call.payload)) {
    (void)bytes;
    reason = fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                         call.command, key);
    return nullptr;
  }
  const auto& object = std::get<nlohmann::json>(call.payload);
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

void reject_args(const webview::Invoke& call, const char* key, const std::string& reason) {
  call.responder.reject(fmt::format("invalid args `{}` for command `{}`: {}", key, call.command, reason));
}

}  // namespace

void deliver_callback(const webview::AppHandle& app, const std::string& url_text) {
  if (auto parsed = url::parse(url_text)) {
    app.emit("oauth://url", nlohmann::json(url_text));
  } else {
    app.emit("oauth://invalid-url", nlohmann::json(parsed.error().message));
  }
}

namespace plugin_impl {

vel::Result<uint16_t> start(const webview::AppHandle& app, std::optional<OauthConfig> config) {
  OauthConfig settled = config.value_or(OauthConfig{});
  if (!settled.response) {
    const auto& plugins = app.context().plugin_config;
    if (auto it = plugins.find("oauth"); it != plugins.end() && it->is_string()) {
      settled.response = it->get<std::string>();
    }
  }
  return start_with_config(settled, [app](std::string url_text) { deliver_callback(app, url_text); });
}

vel::Status cancel(uint16_t port) { return oauth::cancel(port); }

}  // namespace plugin_impl

bool oauth_command_table(webview::Invoke& call) {
  std::string reason;
  if (call.command == "start") {
    const nlohmann::json* raw = argument(call, "config", reason);
    if (!reason.empty()) {
      reject_args(call, "config", reason);
      return true;
    }
    auto config = raw ? decode_config(*raw) : vel::Result<std::optional<OauthConfig>>(std::nullopt);
    if (!config) {
      reject_args(call, "config", config.error().message);
      return true;
    }
    auto port = plugin_impl::start(call.app, std::move(*config));
    if (port) {
      call.responder.resolve(*port);
    } else {
      call.responder.reject(port.error().message);
    }
    return true;
  }
  if (call.command == "cancel") {
    const nlohmann::json* raw = argument(call, "port", reason);
    if (!reason.empty()) {
      reject_args(call, "port", reason);
      return true;
    }
    if (!raw) {
      reject_args(call, "port", fmt::format("command {} missing required key port", call.command));
      return true;
    }
    auto port = decode_port(*raw);
    if (!port) {
      reject_args(call, "port", port.error().message);
      return true;
    }
    if (auto done = plugin_impl::cancel(*port)) {
      call.responder.resolve(nullptr);
    } else {
      call.responder.reject(done.error().message);
    }
    return true;
  }
  return false;
}

webview::Plugin init() {
  webview::Plugin plugin;
  plugin.name = "oauth";
  plugin.commands = oauth_command_table;
  return plugin;
}

}  // namespace oauth
