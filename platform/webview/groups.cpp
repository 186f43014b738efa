// Shared parts of the built-in command groups.
#include "platform/webview/groups.h"

#include <fmt/format.h>

#include <map>

namespace webview::detail {

using Handlers = std::map<std::string, Command, std::less<>>;

Plugin group_plugin(AppCore& core, std::string name, std::span<const Entry> entries) {
  auto table = std::make_shared<Handlers>();
  for (const Entry& entry : entries) table->emplace(entry.name, entry.run);
  return Plugin{.name = std::move(name), .commands = [&core, table](Invoke& call) {
                  auto it = table->find(call.command);
                  if (it == table->end()) return false;
                  auto answer = it->second(core, call);
                  if (answer) {
                    call.responder.resolve(std::move(*answer));
                  } else {
                    call.responder.reject(answer.error().message);
                  }
                  return true;
                }};
}

Answer unsupported(AppCore&, Invoke& call) {
  return vel::fail(fmt::format("{} is not supported on this platform", call.full_name));
}

vel::Result<WindowState*> target_window(AppCore& core, const Invoke& call) {
  auto label = optional_string(call, "label");
  if (!label) return std::unexpected(label.error());
  const std::string& wanted = *label ? **label : call.window_label;
  WindowState* w = core.find_window(wanted);
  if (!w) return vel::fail(fmt::format("window `{}` not found", wanted));
  return w;
}

int scale_of(const WindowState& w) { return gtk_widget_get_scale_factor(w.window); }

nlohmann::json size_json(double width, double height) { return {{"width", width}, {"height", height}}; }

nlohmann::json position_json(double x, double y) { return {{"x", x}, {"y", y}}; }

}  // namespace webview::detail
