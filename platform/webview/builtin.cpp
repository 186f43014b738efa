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
// listener tables.
Answer update_listeners(AppCore& core, Invoke& call, Listeners WindowState::*table, const std::string& event, bool add,
                        const char* id_key) {
  auto id = id_arg(call, id_key);
  if (!id) return std::unexpected(id.error());
  WindowState* w = core.find_window(call.webview_label);
  if (!w) return vel::fail("the calling web view has closed");
  Listeners& listeners = w->*table;
  if (add) {
    listeners[event].insert(*id);
  } else if (auto it = listeners.find(event); it != listeners.end()) {
    it->second.erase(*id);
    if (it->second.empty()) listeners.erase(it);
  }
  return add ? nlohmann::json(*id) : nlohmann::json();
}

// The tables run on the UI thread, inside the bridge's call, so they may touch the core.
template <bool add>
Answer listen(AppCore& core, Invoke& call) {
  auto event = event_arg(call);
  if (!event) return std::unexpected(event.error());
  return update_listeners(core, call, &WindowState::listeners, *event, add, add ? "handler" : "eventId");
}

// `to_target`: emit_to, to the windows its target names; else to every listener.
template <bool to_target>
Answer emit(AppCore& core, Invoke& call) {
  auto event = event_arg(call);
  if (!event) return std::unexpected(event.error());
  auto found = find_arg(call, "payload");
  if (!found) return std::unexpected(found.error());
  const nlohmann::json payload = *found ? **found : nlohmann::json();
  if (!to_target) {
    core.emit(nullptr, *event, payload);
  } else {
    auto target = target_arg(call);
    if (!target)
      return vel::fail(
          invalid_args("target", call.command, fmt::format("command {} missing required key target", call.command)));
    core.emit(&*target, *event, payload);
  }
  return nullptr;
}

constexpr Entry kEventCommands[] = {
    {"listen", listen<true>},
    {"unlisten", listen<false>},
    {"emit", emit<false>},
    {"emit_to", emit<true>},
};

// On Linux the only bundle that announces itself to the running program is an AppImage.
nlohmann::json bundle_type() {
  const char* appimage = std::getenv("APPIMAGE");
  return appimage && *appimage ? nlohmann::json("AppImage") : nlohmann::json();
}

template <bool add>
Answer app_listener(AppCore& core, Invoke& call) {
  auto name = take_string(call, "event");
  if (!name) return std::unexpected(name.error());
  bool known = false;
  std::string names;
  for (auto n : app_event_names) {
    known = known || n == *name;
    names += (names.empty() ? "" : ", ") + std::string(n);
  }
  if (!known)
    return vel::fail(
        invalid_args("event", call.command, fmt::format("unknown application event `{}`; known: {}", *name, names)));
  return update_listeners(core, call, &WindowState::app_listeners, *name, add, add ? "handler" : "id");
}

constexpr Entry kAppCommands[] = {
    {"name", [](AppCore& core, Invoke&) -> Answer { return core.context.package.name; }},
    {"version", [](AppCore& core, Invoke&) -> Answer { return core.context.package.version; }},
    {"identifier", [](AppCore& core, Invoke&) -> Answer { return core.context.identifier; }},
    {"framework_version", [](AppCore&, Invoke&) -> Answer { return framework_version; }},
    {"bundle_type", [](AppCore&, Invoke&) -> Answer { return bundle_type(); }},
    {"register_listener", app_listener<true>},
    {"remove_listener", app_listener<false>},
};

}  // namespace

std::vector<Plugin> builtin_plugins(AppCore& core) {
  return {
      group_plugin(core, "app", kAppCommands),
      group_plugin(core, "event", kEventCommands),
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
