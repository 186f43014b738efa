#pragma once
// The framework's built-in command groups. Each group is a file of small named commands and, at
// its end, one table of {name, command} entries; a command runs on the UI thread inside the
// bridge's call and answers a value or a failure text. What several groups share is here.
#include <span>
#include <string>
#include <string_view>

#include "platform/webview/args.h"
#include "platform/webview/command_table.h"
#include "platform/webview/core.h"

namespace webview::detail {

// One row of a group's table: the command's own name (after "plugin:GROUP|") and its function.
using Entry = webview::Entry<AppCore>;

// A plug-in whose commands are `entries`; each answer resolves, each failure rejects with its text.
Plugin group_plugin(AppCore& core, std::string name, std::span<const Entry> entries);

// "{full name} is not supported on this platform": for commands of other desktops.
Answer unsupported(AppCore& core, Invoke& call);

// The window named by the optional `label` argument, else the calling one.
vel::Result<WindowState*> target_window(AppCore& core, const Invoke& call);

// A command that answers what `read` finds in the target window.
template <nlohmann::json (*read)(WindowState&)>
Answer on_window(AppCore& core, Invoke& call) {
  auto w = target_window(core, call);
  if (!w) return std::unexpected(w.error());
  return read(**w);
}

// Sizes and positions in physical pixels: GTK's logical ones times the window's scale factor.
int scale_of(const WindowState& w);
nlohmann::json size_json(double width, double height);
nlohmann::json position_json(double x, double y);

// Group tables (one file each).
std::span<const Entry> path_handlers();
std::span<const Entry> window_handlers();
std::span<const Entry> webview_handlers();
std::span<const Entry> resource_handlers();
std::span<const Entry> image_handlers();
std::span<const Entry> menu_handlers();
std::span<const Entry> tray_handlers();
// Tray menus follow changes of the menus they show.
void refresh_trays(AppCore& core);

// Application-level events for plugin:app|register_listener (window focus, theme, windows
// opened and closed), delivered like page events to the listeners registered for them.
inline constexpr std::string_view app_event_names[] = {"window-focus", "theme", "window-created", "window-closed"};
void emit_app_event(AppCore& core, std::string_view name, const nlohmann::json& payload);
// Connects the application-event sources of one window (UI thread, at build time).
void watch_window_events(AppCore& core, WindowState& window);
// Connects the theme source once per run.
void watch_theme(AppCore& core);
std::string current_theme();

}  // namespace webview::detail
