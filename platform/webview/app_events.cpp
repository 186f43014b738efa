// The application events that windows and the desktop raise (window focus, theme), delivered to
// the listeners that pages registered through plugin:app|register_listener.
#include <utility>

#include "platform/json/json.h"
#include "platform/webview/groups.h"

namespace webview::detail {

std::string current_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return "light";
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name, nullptr);
  gobj::Chars name(theme_name);
  const std::string_view n = name ? name.get() : "";
  return prefer_dark || n.ends_with("-dark") || n.ends_with(":dark") ? "dark" : "light";
}

void emit_app_event(AppCore& core, std::string_view name, const nlohmann::json& payload) {
  const std::string event(name), text = ::json::write_compact(payload);
  for (auto& [label, w] : core.windows) {
    auto it = w->app_listeners.find(event);
    if (it != w->app_listeners.end() && !it->second.empty()) core.deliver(*w, event, it->second, text);
  }
}

void watch_window_events(AppCore& core, WindowState& window) {
  struct Source {
    std::weak_ptr<AppCore> core;
    std::string label;
  };
  gobj::connect(window.window, "notify::is-active", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
                  auto* source = static_cast<Source*>(data);
                  if (auto core = source->core.lock())
                    emit_app_event(*core, "window-focus",
                                   {{"label", source->label}, {"focused", bool(gtk_window_is_active(GTK_WINDOW(object)))}});
                }),
                Source{core.weak_from_this(), window.label});
}

void watch_theme(AppCore& core) {
  // GTK's settings live as long as the process; one connection serves whichever run is current.
  static std::weak_ptr<AppCore> current;
  static bool connected = false;
  current = core.weak_from_this();
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings || std::exchange(connected, true)) return;
  auto changed = +[](GObject*, GParamSpec*, gpointer) {
    if (auto core = current.lock()) emit_app_event(*core, "theme", {{"theme", current_theme()}});
  };
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(changed), nullptr);
  g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(changed), nullptr);
}

}  // namespace webview::detail
