// Shared parts of the built-in command groups.
#include "platform/webview/groups.h"

#include <fmt/format.h>

namespace webview::detail {

// The table holds `core` by plain pointer, so the core must outlive the plug-in; rows are copied,
// and no page API script or hooks are set.
Plugin group_plugin(AppCore& core, std::string name, std::span<const Entry> entries) {
  return Plugin{.name = std::move(name), .commands = command_table(&core, entries)};
}

Answer unsupported(AppCore&, Invoke& call) {
  return vel::fail(fmt::format("{} is not supported on this platform", call.full_name));
}

// With no `label` argument the calling window is used; a failure of `optional_string`, such as a
// mistyped label, is passed on unchanged.
vel::Result<WindowState*> target_window(AppCore& core, const Invoke& call) {
  auto label = optional_string(call, "label");
  if (!label) return std::unexpected(label.error());
  const std::string& wanted = *label ? **label : call.window_label;
  WindowState* w = core.find_window(wanted);
  if (!w) return vel::fail(fmt::format("window `{}` not found", wanted));
  return w;
}

// GTK's integer factor: on a doubled display, a logical width of 800 becomes 1600 physical pixels.
int scale_of(const WindowState& w) { return gtk_widget_get_scale_factor(w.window); }

nlohmann::json size_json(double width, double height) { return {{"width", width}, {"height", height}}; }

nlohmann::json position_json(double x, double y) { return {{"x", x}, {"y", y}}; }

}  // namespace webview::detail
