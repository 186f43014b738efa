// The framework's own command groups: "app" (identity, application-level listeners) and
// "event" (page events between pages and native code).
#include <fmt/format.h>

#include <cstdlib>

#include "platform/json/json.h"
#include "platform/webview/core.h"

namespace webview::detail {
namespace {

// One argument of a call by key, from the top-level object; the reason names key and command.
vel::Result<nlohmann::json> arg(const Invoke& call, const char* key, bool required = true) {
  auto wrap = [&](const std::string& reason) {
    return vel::fail(fmt::format("invalid args `{}` for command `{}`: {}", key, call.command, reason));
  };
  const auto* json = std::get_if<nlohmann::json>(&call.payload);
  if (!json)
    return wrap(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                            call.command, key));
  if (json->is_object())
    if (auto it = json->find(key); it != json->end() && !(it->is_null() && required)) return *it;
  if (!required) return nlohmann::json();
  return wrap(fmt::format("command {} missing required key {}", call.command, key));
}

vel::Result<std::string> string_arg(const Invoke& call, const char* key) {
  auto v = arg(call, key);
  if (!v) return std::unexpected(v.error());
  if (!v->is_string())
    return vel::fail(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a string", key,
                                 call.command, json::describe(*v)));
  return v->get<std::string>();
}

vel::Result<uint64_t> id_arg(const Invoke& call, const char* key) {
  auto v = arg(call, key);
  if (!v) return std::unexpected(v.error());
  if (!v->is_number_unsigned())
    return vel::fail(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a u32", key,
                                 call.command, json::describe(*v)));
  return v->get<uint64_t>();
}

// Event names are areas and parts: letters, digits, "-", "/", ":" and "_".
vel::Result<std::string> event_arg(const Invoke& call) {
  auto name = string_arg(call, "event");
  if (!name) return name;
  if (name->empty()) return vel::fail("invalid args `event` for command `" + call.command + "`: empty event name");
  for (char c : *name)
    if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_'))
      return vel::fail(fmt::format(
          "invalid args `event` for command `{}`: Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.",
          call.command));
  return name;
}

std::optional<std::string> target_arg(const Invoke& call) {
  auto v = arg(call, "target", false);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_object() && v->contains("label") && (*v)["label"].is_string()) return (*v)["label"].get<std::string>();
  return std::nullopt;
}

// The tables run on the UI thread, inside the bridge's call, so they may touch the core.
bool event_commands(AppCore& core, Invoke& call) {
  const auto& c = call.command;
  if (c == "listen" || c == "unlisten") {
    auto event = event_arg(call);
    if (!event) return call.responder.reject(event.error().message), true;
    auto id = id_arg(call, c == "listen" ? "handler" : "eventId");
    if (!id) return call.responder.reject(id.error().message), true;
    WindowState* w = core.find_window(call.webview_label);
    if (!w) return call.responder.reject("the calling web view has closed"), true;
    if (c == "listen") {
      w->listeners[*event].insert(*id);
    } else if (auto it = w->listeners.find(*event); it != w->listeners.end()) {
      it->second.erase(*id);
      if (it->second.empty()) w->listeners.erase(it);
    }
    call.responder.resolve(c == "listen" ? nlohmann::json(*id) : nlohmann::json());
    return true;
  }
  if (c == "emit" || c == "emit_to") {
    auto event = event_arg(call);
    if (!event) return call.responder.reject(event.error().message), true;
    auto payload = arg(call, "payload", false);
    if (!payload) return call.responder.reject(payload.error().message), true;
    if (c == "emit") {
      core.emit(nullptr, *event, *payload);
    } else {
      auto target = target_arg(call);
      if (!target)
        return call.responder.reject(fmt::format(
                   "invalid args `target` for command `{}`: command {} missing required key target", c, c)),
               true;
      core.emit(&*target, *event, *payload);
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
    // Application-level events share the page-event delivery, under their own names.
    Invoke forwarded = call;
    forwarded.command = c == "register_listener" ? "listen" : "unlisten";
    if (c == "remove_listener" && std::holds_alternative<nlohmann::json>(call.payload)) {
      auto& json = std::get<nlohmann::json>(forwarded.payload);
      if (json.is_object() && json.contains("id")) json["eventId"] = json["id"];
    }
    return event_commands(core, forwarded);
  }
  return false;
}

}  // namespace

std::vector<Plugin> builtin_plugins(AppCore& core) {
  return {
      Plugin{.name = "app", .commands = [&core](Invoke& call) { return app_commands(core, call); }},
      Plugin{.name = "event", .commands = [&core](Invoke& call) { return event_commands(core, call); }},
  };
}

}  // namespace webview::detail
