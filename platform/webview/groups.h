#pragma once
// The framework's built-in command groups, each a table of handlers that run on the UI thread
// inside the bridge's call and answer a value or a failure text; argument taking shared by them.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/args.h"
#include "platform/webview/core.h"

namespace webview::detail {

using Handler = std::function<vel::Result<nlohmann::json>(AppCore& core, Invoke& call)>;
using Handlers = std::map<std::string, Handler, std::less<>>;

// A plug-in whose commands are `handlers`; each answer resolves, each failure rejects with its text.
Plugin group_plugin(AppCore& core, std::string name, Handlers handlers);

// "{full name} is not supported on this platform": for commands of other desktops.
Handler unsupported();

// The window named by the optional `label` argument, else the calling one.
vel::Result<WindowState*> target_window(AppCore& core, const Invoke& call);

// Group tables (one file each).
Handlers path_handlers();
Handlers window_handlers();
Handlers webview_handlers();
Handlers resource_handlers();
Handlers image_handlers();
Handlers menu_handlers();
Handlers tray_handlers();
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
