// The "window" and "webview" groups, and the application events that windows raise. Sizes and
// positions answer physical pixels: GTK's logical ones times the window's scale factor.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/json/json.h"
#include "platform/webview/groups.h"

namespace webview::detail {
namespace {

using nlohmann::json;
using Answer = vel::Result<json>;

json size_json(double width, double height) { return {{"width", width}, {"height", height}}; }
json position_json(double x, double y) { return {{"x", x}, {"y", y}}; }

int scale_of(const WindowState& w) { return gtk_widget_get_scale_factor(w.window); }

GdkWindowState gdk_state(const WindowState& w) {
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  const char* maker = gdk_monitor_get_manufacturer(monitor);
  json name = model && *model ? json(model) : maker && *maker ? json(maker) : json(nullptr);
  return {{"name", name},
          {"size", size_json(geometry.width * scale, geometry.height * scale)},
          {"position", position_json(geometry.x * scale, geometry.y * scale)},
          {"workArea",
           {{"size", size_json(work.width * scale, work.height * scale)},
            {"position", position_json(work.x * scale, work.y * scale)}}},
          {"scaleFactor", scale}};
}

// A window command that reads the target window.
Handler on_window(std::function<json(AppCore&, WindowState&)> read) {
  return [read = std::move(read)](AppCore& core, Invoke& call) -> Answer {
    auto w = target_window(core, call);
    if (!w) return std::unexpected(w.error());
    return read(core, **w);
  };
}

Handler flag(bool (*read)(WindowState&)) {
  return on_window([read](AppCore&, WindowState& w) { return json(read(w)); });
}

// CSS-like cursor names ("pointer", "notAllowed", "n-resize") to the cursor theme's names.
std::string cursor_name(std::string_view value) {
  std::string name;
  for (char c : value) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      name += '-';
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      name += c;
    }
  }
  if (name == "hand") return "pointer";
  if (name == "arrow") return "default";
  return name;
}

}  // namespace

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

void emit_app_event(AppCore& core, std::string_view name, const json& payload) {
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

Handlers window_handlers() {
  Handlers h;
  h["get_all_windows"] = [](AppCore& core, Invoke&) -> Answer {
    json labels = json::array();
    for (auto& [label, w] : core.windows) labels.push_back(label);
    return labels;
  };
  h["scale_factor"] = on_window([](AppCore&, WindowState& w) { return json(double(scale_of(w))); });
  h["inner_size"] = on_window([](AppCore&, WindowState& w) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    return size_json(width * scale_of(w), height * scale_of(w));
  });
  h["outer_size"] = on_window([](AppCore&, WindowState& w) {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    GdkRectangle frame{};
    if (gdk) {
      gdk_window_get_frame_extents(gdk, &frame);
    } else {
      gtk_window_get_size(GTK_WINDOW(w.window), &frame.width, &frame.height);
    }
    return size_json(frame.width * scale_of(w), frame.height * scale_of(w));
  });
  h["inner_position"] = on_window([](AppCore&, WindowState& w) {
    int x = 0, y = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(w.window)) gdk_window_get_origin(gdk, &x, &y);
    return position_json(x * scale_of(w), y * scale_of(w));
  });
  h["outer_position"] = on_window([](AppCore&, WindowState& w) {
    GdkRectangle frame{};
    if (GdkWindow* gdk = gtk_widget_get_window(w.window)) gdk_window_get_frame_extents(gdk, &frame);
    return position_json(frame.x * scale_of(w), frame.y * scale_of(w));
  });
  h["title"] = on_window([](AppCore&, WindowState& w) {
    const char* title = gtk_window_get_title(GTK_WINDOW(w.window));
    return json(title ? title : "");
  });
  h["theme"] = on_window([](AppCore&, WindowState&) { return json(current_theme()); });
  h["is_focused"] = flag([](WindowState& w) -> bool { return gtk_window_is_active(GTK_WINDOW(w.window)); });
  h["is_visible"] = flag([](WindowState& w) -> bool { return gtk_widget_get_visible(w.window); });
  h["is_maximized"] = flag([](WindowState& w) -> bool { return gtk_window_is_maximized(GTK_WINDOW(w.window)); });
  h["is_minimized"] = flag([](WindowState& w) { return (gdk_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0; });
  h["is_fullscreen"] = flag([](WindowState& w) { return (gdk_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
  h["is_always_on_top"] = flag([](WindowState& w) { return (gdk_state(w) & GDK_WINDOW_STATE_ABOVE) != 0; });
  h["is_decorated"] = flag([](WindowState& w) -> bool { return gtk_window_get_decorated(GTK_WINDOW(w.window)); });
  h["is_resizable"] = flag([](WindowState& w) -> bool { return gtk_window_get_resizable(GTK_WINDOW(w.window)); });
  h["is_closable"] = flag([](WindowState& w) -> bool { return gtk_window_get_deletable(GTK_WINDOW(w.window)); });
  // GTK can always iconify a window; maximising needs a resizable one.
  h["is_minimizable"] = flag([](WindowState&) { return true; });
  h["is_maximizable"] = flag([](WindowState& w) -> bool { return gtk_window_get_resizable(GTK_WINDOW(w.window)); });
  h["is_enabled"] = flag([](WindowState& w) -> bool { return gtk_widget_get_sensitive(w.window); });
  h["internal_toggle_maximize"] = on_window([](AppCore&, WindowState& w) {
    GtkWindow* window = GTK_WINDOW(w.window);
    if (gtk_window_get_resizable(window)) {
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
    }
    return json(nullptr);
  });
  h["available_monitors"] = [](AppCore&, Invoke&) -> Answer {
    json list = json::array();
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0, n = display ? gdk_display_get_n_monitors(display) : 0; i < n; ++i)
      list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return list;
  };
  h["current_monitor"] = on_window([](AppCore&, WindowState& w) {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    return gdk ? monitor_json(gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk)) : json(nullptr);
  });
  h["primary_monitor"] = [](AppCore&, Invoke&) -> Answer {
    GdkDisplay* display = gdk_display_get_default();
    return display ? monitor_json(gdk_display_get_primary_monitor(display)) : json(nullptr);
  };
  h["monitor_from_point"] = [](AppCore&, Invoke& call) -> Answer {
    auto x = take_number(call, "x");
    if (!x) return std::unexpected(x.error());
    auto y = take_number(call, "y");
    if (!y) return std::unexpected(y.error());
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0, n = display ? gdk_display_get_n_monitors(display) : 0; i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle g;
      gdk_monitor_get_geometry(monitor, &g);
      const int s = gdk_monitor_get_scale_factor(monitor);
      if (*x >= g.x * s && *x < (g.x + g.width) * s && *y >= g.y * s && *y < (g.y + g.height) * s)
        return monitor_json(monitor);
    }
    return json(nullptr);
  };
  h["cursor_position"] = on_window([](AppCore&, WindowState& w) {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    return position_json(x * scale_of(w), y * scale_of(w));
  });
  h["set_cursor_icon"] = [](AppCore& core, Invoke& call) -> Answer {
    auto w = target_window(core, call);
    if (!w) return std::unexpected(w.error());
    auto value = take_string(call, "value");
    if (!value) return std::unexpected(value.error());
    GdkWindow* gdk = gtk_widget_get_window((*w)->window);
    if (!gdk) return vel::fail("the window is not shown yet");
    auto cursor = gobj::adopt(gdk_cursor_new_from_name(gdk_window_get_display(gdk), cursor_name(*value).c_str()));
    if (!cursor) return vel::fail(fmt::format("unknown cursor icon `{}`", *value));
    gdk_window_set_cursor(gdk, cursor.get());
    return json(nullptr);
  };
  return h;
}

// ---- webview ----

namespace {

// Labels of windows a page creates: what event names allow, so they are safe in any text.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 128) return false;
  for (char c : label)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

// What a created window may show: a web page, or a page of the application's own content.
vel::Result<std::string> created_content(const std::string& url) {
  if (url.empty()) return std::string("index.html");
  auto colon = url.find(':');
  auto slash = url.find('/');
  if (colon == std::string::npos || (slash != std::string::npos && slash < colon)) return url;  // a local page
  const std::string scheme = url.substr(0, colon);
  if (scheme == "http" || scheme == "https") return url;
  return vel::fail(fmt::format("a window cannot be opened on `{}`: only http, https and the application's own pages", url));
}

json webview_json(const WindowState& w) { return {{"label", w.label}, {"windowLabel", w.label}}; }

}  // namespace

Handlers webview_handlers() {
  Handlers h;
  h["get_all_webviews"] = [](AppCore& core, Invoke&) -> Answer {
    json list = json::array();
    for (auto& [label, w] : core.windows) list.push_back(webview_json(*w));
    return list;
  };
  h["webview_size"] = on_window([](AppCore&, WindowState& w) {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
    return size_json(a.width * scale_of(w), a.height * scale_of(w));
  });
  h["webview_position"] = on_window([](AppCore&, WindowState& w) {
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(w.view), w.window, 0, 0, &x, &y);
    return position_json(x * scale_of(w), y * scale_of(w));
  });
  h["internal_toggle_devtools"] = on_window([](AppCore&, WindowState& w) {
    WebKitSettings* settings = webkit_web_view_get_settings(w.view);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.view);
    if (webkit_web_inspector_get_web_view(inspector)) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    return json(nullptr);
  });
  h["create_webview_window"] = [](AppCore& core, Invoke& call) -> Answer {
    auto found = require_arg(call, "options");
    if (!found) return std::unexpected(found.error());
    const json& o = **found;
    if (!o.is_object()) return vel::fail(invalid_args("options", call.command, invalid_type(o, "a map")));
    auto text = [&](const char* key, std::string fallback) -> vel::Result<std::string> {
      if (!o.contains(key) || o[key].is_null()) return fallback;
      if (!o[key].is_string()) return vel::fail(invalid_args("options", call.command, fmt::format("`{}`: {}", key, invalid_type(o[key], "a string"))));
      return o[key].get<std::string>();
    };
    auto number = [&](const char* key, int fallback) -> vel::Result<int> {
      if (!o.contains(key) || o[key].is_null()) return fallback;
      if (!o[key].is_number() || o[key].get<double>() < 1 || o[key].get<double>() > 100000)
        return vel::fail(invalid_args("options", call.command, fmt::format("`{}`: {}", key, invalid_type(o[key], "a size in pixels"))));
      return static_cast<int>(o[key].get<double>());
    };
    auto flag_of = [&](const char* key, bool fallback) -> vel::Result<bool> {
      if (!o.contains(key) || o[key].is_null()) return fallback;
      if (!o[key].is_boolean()) return vel::fail(invalid_args("options", call.command, fmt::format("`{}`: {}", key, invalid_type(o[key], "a boolean"))));
      return o[key].get<bool>();
    };
    auto label = text("label", "");
    auto url = text("url", "");
    auto title = text("title", "");
    auto width = number("width", 800), height = number("height", 600);
    auto visible = flag_of("visible", true), center = flag_of("center", false);
    for (auto* r : {&label, &url, &title})
      if (!*r) return std::unexpected(r->error());
    for (auto* r : {&width, &height})
      if (!*r) return std::unexpected(r->error());
    for (auto* r : {&visible, &center})
      if (!*r) return std::unexpected(r->error());
    if (!valid_label(*label))
      return vel::fail("a window label is 1 to 128 letters, digits, `-`, `/`, `:` and `_`; got `" + *label + "`");
    const auto& reserved = core.context.reserved_window_labels;
    if (std::find(reserved.begin(), reserved.end(), *label) != reserved.end())
      return vel::fail("the window label `" + *label + "` belongs to one of the application's own windows");
    auto content = created_content(*url);
    if (!content) return std::unexpected(content.error());
    // A created window carries none of its creator's start-up scripts: the page API alone, and
    // whatever the grants give its label.
    WindowSettings s;
    s.label = *label;
    s.content = *content;
    s.title = *title;
    s.width = *width;
    s.height = *height;
    s.visible = *visible;
    s.center = *center;
    auto built = build_window(core, std::move(s));
    if (!built) return std::unexpected(built.error());
    if (auto* w = core.find_window(*label)) w->created_by = call.webview_label;
    return webview_json(*core.find_window(*label));
  };
  return h;
}

}  // namespace webview::detail
