// A page's tray icon: its indicator, icon files and menu.
#include "platform/webview/tray.h"

#include <fmt/format.h>

#include "platform/common/c_text.h"
#include "platform/webview/groups.h"

namespace webview::detail {

Tray::~Tray() {
  if (indicator) app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
  indicator.reset();
  remove_icon_file();
}

void Tray::remove_icon_file() {
  std::error_code ec;
  if (!icon_file.empty()) std::filesystem::remove(icon_file, ec);
  icon_file.clear();
}

bool has_status_notifier_host() {
  gobj::Error error;
  auto bus = gobj::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return false;
  gobj::Variant owned(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, error.out()));
  if (!owned) return false;
  gboolean has = FALSE;
  g_variant_get(owned.get(), "(b)", &has);
  return has;
}

vel::Result<std::filesystem::path> icon_dir_of(const std::string& path) {
  if (path.empty()) return std::filesystem::path(g_get_tmp_dir());
  if (path[0] != '/') return vel::fail("the tray's icon folder must be an absolute path");
  if (auto text = vel::c_text(path, "the tray's icon folder"); !text) return std::unexpected(text.error());
  return std::filesystem::path(path);
}

vel::Status show_icon(Tray& tray, const Image& image) {
  std::error_code ec;
  std::filesystem::create_directories(tray.icon_dir, ec);
  if (ec) return vel::fail(fmt::format("cannot make the tray icon folder {}: {}", tray.icon_dir.string(), ec.message()));
  // A new name each time: the host caches icons by name.
  auto file = tray.icon_dir / fmt::format("tray-{}-{}.png", tray.id, ++tray.icon_serial);
  gobj::Pixbuf pixbuf = to_pixbuf(image);
  if (!pixbuf) return vel::fail("the tray icon is not a valid image");
  gobj::Error error;
  if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", error.out(), nullptr))
    return vel::fail(fmt::format("cannot write the tray icon {}: {}", file.string(), error.message()));
  tray.remove_icon_file();
  tray.icon_file = file;
  app_indicator_set_icon_full(tray.indicator.get(), file.c_str(), tray.id.c_str());
  return vel::ok();
}

void rebuild_menu(AppCore& core, Tray& tray) {
  GtkWidget* menu = nullptr;
  WindowState* w = core.find_window(tray.window);
  if (tray.menu && w) {
    menu = build_page_popup(core, *w, *tray.menu);
  } else {
    menu = gtk_menu_new();  // the indicator shows nothing without a menu
  }
  auto owned = gobj::adopt(GTK_WIDGET(g_object_ref_sink(menu)));
  gtk_widget_show_all(menu);
  app_indicator_set_menu(tray.indicator.get(), GTK_MENU(menu));
  tray.gtk_menu = std::move(owned);
}

void refresh_trays(AppCore& core) {
  for (auto& [rid, resource] : core.resources)
    if (auto* tray = dynamic_cast<Tray*>(resource.get()); tray && tray->menu) rebuild_menu(core, *tray);
}

}  // namespace webview::detail
