// The "window" group: what a page reads of a window (sizes, positions, states, monitors, the
// pointer) and the few things it may change (maximised, the cursor). Sizes and positions
// answer physical pixels.
#include <fmt/format.h>

#include <cctype>

#include "platform/webview/groups.h"

namespace webview::detail {
namespace {

using nlohmann::json;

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

// A window command that answers a yes or no about the target window.
template <bool (*read)(WindowState&)>
json as_json(WindowState& w) {
  return json(read(w));
}
template <bool (*read)(WindowState&)>
Answer flag(AppCore& core, Invoke& call) {
  return on_window<as_json<read>>(core, call);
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

// ---- sizes and positions ----

Answer get_all_windows(AppCore& core, Invoke&) {
  json labels = json::array();
  for (auto& [label, w] : core.windows) labels.push_back(label);
  return labels;
}

json scale_factor(WindowState& w) { return json(double(scale_of(w))); }

json inner_size(WindowState& w) {
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
  return size_json(width * scale_of(w), height * scale_of(w));
}

json outer_size(WindowState& w) {
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  GdkRectangle frame{};
  if (gdk) {
    gdk_window_get_frame_extents(gdk, &frame);
  } else {
    gtk_window_get_size(GTK_WINDOW(w.window), &frame.width, &frame.height);
  }
  return size_json(frame.width * scale_of(w), frame.height * scale_of(w));
}

json inner_position(WindowState& w) {
  int x = 0, y = 0;
  if (GdkWindow* gdk = gtk_widget_get_window(w.window)) gdk_window_get_origin(gdk, &x, &y);
  return position_json(x * scale_of(w), y * scale_of(w));
}

json outer_position(WindowState& w) {
  GdkRectangle frame{};
  if (GdkWindow* gdk = gtk_widget_get_window(w.window)) gdk_window_get_frame_extents(gdk, &frame);
  return position_json(frame.x * scale_of(w), frame.y * scale_of(w));
}

// ---- texts and states ----

json title(WindowState& w) {
  const char* title = gtk_window_get_title(GTK_WINDOW(w.window));
  return json(title ? title : "");
}

json theme(WindowState&) { return json(current_theme()); }

bool is_focused(WindowState& w) { return gtk_window_is_active(GTK_WINDOW(w.window)); }
bool is_visible(WindowState& w) { return gtk_widget_get_visible(w.window); }
bool is_maximized(WindowState& w) { return gtk_window_is_maximized(GTK_WINDOW(w.window)); }
bool is_minimized(WindowState& w) { return (gdk_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0; }
bool is_fullscreen(WindowState& w) { return (gdk_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0; }
bool is_always_on_top(WindowState& w) { return (gdk_state(w) & GDK_WINDOW_STATE_ABOVE) != 0; }
bool is_decorated(WindowState& w) { return gtk_window_get_decorated(GTK_WINDOW(w.window)); }
bool is_resizable(WindowState& w) { return gtk_window_get_resizable(GTK_WINDOW(w.window)); }
bool is_closable(WindowState& w) { return gtk_window_get_deletable(GTK_WINDOW(w.window)); }
// GTK can always iconify a window; maximising needs a resizable one.
bool is_minimizable(WindowState&) { return true; }
bool is_maximizable(WindowState& w) { return gtk_window_get_resizable(GTK_WINDOW(w.window)); }
bool is_enabled(WindowState& w) { return gtk_widget_get_sensitive(w.window); }

json internal_toggle_maximize(WindowState& w) {
  GtkWindow* window = GTK_WINDOW(w.window);
  if (gtk_window_get_resizable(window)) {
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
  }
  return json(nullptr);
}

// ---- monitors and the pointer ----

Answer available_monitors(AppCore&, Invoke&) {
  json list = json::array();
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0, n = display ? gdk_display_get_n_monitors(display) : 0; i < n; ++i)
    list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
  return list;
}

json current_monitor(WindowState& w) {
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  return gdk ? monitor_json(gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk)) : json(nullptr);
}

Answer primary_monitor(AppCore&, Invoke&) {
  GdkDisplay* display = gdk_display_get_default();
  return display ? monitor_json(gdk_display_get_primary_monitor(display)) : json(nullptr);
}

Answer monitor_from_point(AppCore&, Invoke& call) {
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
}

json cursor_position(WindowState& w) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  int x = 0, y = 0;
  if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
  return position_json(x * scale_of(w), y * scale_of(w));
}

Answer set_cursor_icon(AppCore& core, Invoke& call) {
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
}

constexpr Entry kWindowCommands[] = {
    {"get_all_windows", get_all_windows},
    {"scale_factor", on_window<scale_factor>},
    {"inner_size", on_window<inner_size>},
    {"outer_size", on_window<outer_size>},
    {"inner_position", on_window<inner_position>},
    {"outer_position", on_window<outer_position>},
    {"title", on_window<title>},
    {"theme", on_window<theme>},
    {"is_focused", flag<is_focused>},
    {"is_visible", flag<is_visible>},
    {"is_maximized", flag<is_maximized>},
    {"is_minimized", flag<is_minimized>},
    {"is_fullscreen", flag<is_fullscreen>},
    {"is_always_on_top", flag<is_always_on_top>},
    {"is_decorated", flag<is_decorated>},
    {"is_resizable", flag<is_resizable>},
    {"is_closable", flag<is_closable>},
    {"is_minimizable", flag<is_minimizable>},
    {"is_maximizable", flag<is_maximizable>},
    {"is_enabled", flag<is_enabled>},
    {"internal_toggle_maximize", on_window<internal_toggle_maximize>},
    {"available_monitors", available_monitors},
    {"current_monitor", on_window<current_monitor>},
    {"primary_monitor", primary_monitor},
    {"monitor_from_point", monitor_from_point},
    {"cursor_position", on_window<cursor_position>},
    {"set_cursor_icon", set_cursor_icon},
};

}  // namespace

std::span<const Entry> window_handlers() { return kWindowCommands; }

}  // namespace webview::detail
