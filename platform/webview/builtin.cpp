// The framework's own command groups: "app" (identity, application-level listeners) and
// "event" (page events between pages and native code) here, the others in their own files.
#include <fmt/format.h>

#include <cstdlib>

#include "platform/webview/args.h"
#include "platform/webview/core.h"
#include "platform/webview/groups.h"

namespace webview::detail {
namespace {

vel::Result<uint64_t> id_arg(const Invoke& call, const char* key) {
  auto v = require_arg(call, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_number_unsigned()) return vel::fail(invalid_args(key, call.command, invalid_type(**v, "u32")));
  return (*v)->get<uint64_t>();
}

// Event names are areas and parts: letters, digits, "-", "/", ":" and "_".
vel::Result<std::string> event_arg(const Invoke& call) {
  auto name = take_string(call, "event");
  if (!name) return name;
  bool valid = !name->empty();
  for (char c : *name) valid = valid && (g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_');
  if (!valid)
    return vel::fail(invalid_args(
        "event", call.command, "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  return name;
}

// A window label, or an object with one.
std::optional<std::string> target_arg(const Invoke& call) {
  auto found = find_arg(call, "target");
  if (!found || !*found) return std::nullopt;
  const auto& v = **found;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.contains("label") && v["label"].is_string()) return v["label"].get<std::string>();
  return std::nullopt;
}

using Listeners = std::map<std::string, std::set<uint64_t>>;

// Adds or removes the calling web view's handler id (under `id_key`) for `event` in one of its
// listener tables, and answers the call.
void update_listeners(AppCore& core, Invoke& call, Listeners WindowState::*table, const std::string& event, bool add,
                      const char* id_key) {
  auto id = id_arg(call, id_key);
  if (!id) return call.responder.reject(id.error().message);
  WindowState* w = core.find_window(call.webview_label);
  if (!w) return call.responder.reject("the calling web view has closed");
  Listeners& listeners = w->*table;
  if (add) {
    listeners[event].insert(*id);
  } else if (auto it = listeners.find(event); it != listeners.end()) {
    it->second.erase(*id);
    if (it->second.empty()) listeners.erase(it);
  }
  call.responder.resolve(add ? nlohmann::json(*id) : nlohmann::json());
}

// The tables run on the UI thread, inside the bridge's call, so they may touch the core.
bool event_commands(AppCore& core, Invoke& call) {
  const auto& c = call.command;
  if (c == "listen" || c == "unlisten") {
    auto event = event_arg(call);
    if (!event) return call.responder.reject(event.error().message), true;
    update_listeners(core, call, &WindowState::listeners, *event, c == "listen", c == "listen" ? "handler" : "eventId");
    return true;
  }
  if (c == "emit" || c == "emit_to") {
    auto event = event_arg(call);
    if (!event) return call.responder.reject(event.error().message), true;
    auto found = find_arg(call, "payload");
    if (!found) return call.responder.reject(found.error().message), true;
    const nlohmann::json payload = *found ? **found : nlohmann::json();
    if (c == "emit") {
      core.emit(nullptr, *event, payload);
    } else {
      auto target = target_arg(call);
      if (!target)
        return call.responder.reject(invalid_args("target", c, fmt::format("command {} missing required key target", c))),
               true;
      core.emit(&*target, *event, payload);
    }
    call.responder.resolve(nullptr);
    return true;
  }
  return false;
}

// On Linux the only bundle that announces itself to the running program is an AppImage.
nlohmann::json bundle_type() {
  const char* appimage = std::getenv("APPIMAGE");
  return appimage && *appimage ? nlohmann::json("AppImage") : nlohmann::json();
}

bool app_commands(AppCore& core, Invoke& call) {
  const auto& c = call.command;
  const auto& ctx = core.context;
  if (c == "name") return call.responder.resolve(ctx.package.name), true;
  if (c == "version") return call.responder.resolve(ctx.package.version), true;
  if (c == "identifier") return call.responder.resolve(ctx.identifier), true;
  if (c == "framework_version") return call.responder.resolve(framework_version), true;
  if (c == "bundle_type") return call.responder.resolve(bundle_type()), true;
  if (c == "register_listener" || c == "remove_listener") {
    auto name = take_string(call, "event");
    if (!name) return call.responder.reject(name.error().message), true;
    bool known = false;
    std::string names;
    for (auto n : app_event_names) {
      known = known || n == *name;
      names += (names.empty() ? "" : ", ") + std::string(n);
    }
    if (!known)
      return call.responder.reject(invalid_args("event", c, fmt::format("unknown application event `{}`; known: {}", *name, names))),
             true;
    const bool add = c == "register_listener";
    update_listeners(core, call, &WindowState::app_listeners, *name, add, add ? "handler" : "id");
    return true;
  }
  return false;
}

}  // namespace

std::vector<Plugin> builtin_plugins(AppCore& core) {
  return {
      Plugin{.name = "app", .commands = [&core](Invoke& call) { return app_commands(core, call); }},
      Plugin{.name = "event", .commands = [&core](Invoke& call) { return event_commands(core, call); }},
      group_plugin(core, "image", image_handlers()),
      group_plugin(core, "menu", menu_handlers()),
      group_plugin(core, "path", path_handlers()),
      group_plugin(core, "resources", resource_handlers()),
      group_plugin(core, "tray", tray_handlers()),
      group_plugin(core, "webview", webview_handlers()),
      group_plugin(core, "window", window_handlers()),
  };
}

}  // namespace webview::detail
