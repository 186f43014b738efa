// The "tray" group: status icons through libayatana-appindicator3, which shows them through
// the desktop's status-notifier host. Without such a host nothing would appear, so making an
// icon fails with a clear text instead.
#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "platform/common/c_text.h"
#include "platform/webview/groups.h"
#include "platform/webview/image.h"
#include "platform/webview/menu_node.h"

namespace webview::detail {
namespace {

using nlohmann::json;
using Answer = vel::Result<json>;

constexpr const char* kNoHost =
    "no status-notifier host on this desktop (nothing owns org.kde.StatusNotifierWatcher on the session bus), so "
    "tray icons cannot be shown";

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

struct Tray : Resource {
  std::string id;
  gobj::Ptr<AppIndicator> indicator;
  std::filesystem::path icon_dir;
  std::filesystem::path icon_file;
  std::shared_ptr<MenuNode> menu;
  std::string window;  // whose web view the menu's predefined items act on
  gobj::Ptr<GtkWidget> gtk_menu;  // its floating reference sunk
  bool visible = true;
  unsigned icon_serial = 0;

  ~Tray() override {
    if (indicator) app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
    indicator.reset();
    remove_icon_file();
  }
  void remove_icon_file() {
    std::error_code ec;
    if (!icon_file.empty()) std::filesystem::remove(icon_file, ec);
    icon_file.clear();
  }
};

// The folder for a tray's icon files as a page names it: absolute, or empty for the system's
// temporary folder.
vel::Result<std::filesystem::path> icon_dir_of(const std::string& path) {
  if (path.empty()) return std::filesystem::path(g_get_tmp_dir());
  if (path[0] != '/') return vel::fail("the tray's icon folder must be an absolute path");
  if (auto text = vel::c_text(path, "the tray's icon folder"); !text) return std::unexpected(text.error());
  return std::filesystem::path(path);
}

vel::Status set_icon(Tray& tray, const Image& image) {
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

vel::Result<std::shared_ptr<Tray>> held(AppCore& core, const Invoke& call) {
  auto rid = take_u32(call, "rid");
  if (!rid) return std::unexpected(rid.error());
  return core.resource<Tray>(*rid, call.webview_label, "a tray icon");
}

std::optional<uint32_t> find_by_id(AppCore& core, const Invoke& call, const std::string& id) {
  for (auto& [rid, resource] : core.resources) {
    auto* tray = dynamic_cast<Tray*>(resource.get());
    if (tray && tray->id == id && tray->owner == call.webview_label) return rid;
  }
  return std::nullopt;
}

vel::Status apply_menu(AppCore& core, const Invoke& call, Tray& tray, const json& value) {
  if (value.is_null()) {
    tray.menu.reset();
  } else {
    auto rid = resource_id(value);
    if (!rid) return vel::fail("a tray menu is given by its resource id");
    auto menu = core.resource<MenuNode>(*rid, call.webview_label, "a menu");
    if (!menu) return std::unexpected(menu.error());
    tray.menu = *menu;
  }
  rebuild_menu(core, tray);
  return vel::ok();
}

Handler with_tray(std::function<Answer(AppCore&, Invoke&, Tray&)> body) {
  return [body = std::move(body)](AppCore& core, Invoke& call) -> Answer {
    auto tray = held(core, call);
    if (!tray) return std::unexpected(tray.error());
    return body(core, call, **tray);
  };
}

}  // namespace

void refresh_trays(AppCore& core) {
  for (auto& [rid, resource] : core.resources)
    if (auto* tray = dynamic_cast<Tray*>(resource.get()); tray && tray->menu) rebuild_menu(core, *tray);
}

Handlers tray_handlers() {
  Handlers h;
  h["new"] = [](AppCore& core, Invoke& call) -> Answer {
    auto found = find_arg(call, "options");
    if (!found) return std::unexpected(found.error());
    const json options = *found && (*found)->is_object() ? **found : json::object();
    std::string id = options.contains("id") && options["id"].is_string() ? options["id"].get<std::string>() : "";
    if (!id.empty() && find_by_id(core, call, id)) return vel::fail(fmt::format("a tray icon with the id `{}` exists already", id));
    if (!has_status_notifier_host()) return vel::fail(kNoHost);
    auto tray = std::make_shared<Tray>();
    tray->window = call.window_label;
    const uint32_t rid = core.add_resource(tray, call.webview_label);
    tray->id = id.empty() ? std::to_string(rid) : id;
    tray->icon_dir = std::filesystem::path(g_get_tmp_dir()) / (core.context.identifier + "-tray");
    const std::string indicator_id = core.context.identifier + "-" + tray->id;
    tray->indicator = gobj::adopt(app_indicator_new(indicator_id.c_str(), "application-default-icon",
                                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    rebuild_menu(core, *tray);
    auto fail = [&](vel::Error e) -> Answer {
      core.resources.erase(rid);
      return std::unexpected(std::move(e));
    };
    if (options.contains("tempDirPath") && options["tempDirPath"].is_string()) {
      auto dir = icon_dir_of(options["tempDirPath"].get<std::string>());
      if (!dir) return fail(dir.error());
      tray->icon_dir = *dir;
    }
    if (options.contains("icon") && !options["icon"].is_null()) {
      auto image = image_arg(core, call, options["icon"]);
      if (!image) return fail(image.error());
      if (auto r = set_icon(*tray, *image); !r) return fail(r.error());
    }
    if (options.contains("menu"))
      if (auto r = apply_menu(core, call, *tray, options["menu"]); !r) return fail(r.error());
    if (options.contains("title") && options["title"].is_string())
      app_indicator_set_title(tray->indicator.get(), options["title"].get<std::string>().c_str());
    app_indicator_set_status(tray->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    return json::array({rid, tray->id});
  };
  h["get_by_id"] = [](AppCore& core, Invoke& call) -> Answer {
    auto id = take_string(call, "id");
    if (!id) return std::unexpected(id.error());
    auto rid = find_by_id(core, call, *id);
    return rid ? json(*rid) : json(nullptr);
  };
  h["remove_by_id"] = [](AppCore& core, Invoke& call) -> Answer {
    auto id = take_string(call, "id");
    if (!id) return std::unexpected(id.error());
    auto rid = find_by_id(core, call, *id);
    if (!rid) return vel::fail(fmt::format("no tray icon with the id `{}`", *id));
    core.resources.erase(*rid);
    return json(nullptr);
  };
  h["set_icon"] = with_tray([](AppCore& core, Invoke& call, Tray& tray) -> Answer {
    auto icon = require_arg(call, "icon");
    if (!icon) return std::unexpected(icon.error());
    if ((*icon)->is_null()) {
      tray.remove_icon_file();
      app_indicator_set_icon_full(tray.indicator.get(), "application-default-icon", tray.id.c_str());
      return json(nullptr);
    }
    auto image = image_arg(core, call, **icon);
    if (!image) return std::unexpected(image.error());
    if (auto r = set_icon(tray, *image); !r) return std::unexpected(r.error());
    return json(nullptr);
  });
  h["set_menu"] = with_tray([](AppCore& core, Invoke& call, Tray& tray) -> Answer {
    auto menu = require_arg(call, "menu");
    if (!menu) return std::unexpected(menu.error());
    if (auto r = apply_menu(core, call, tray, **menu); !r) return std::unexpected(r.error());
    return json(nullptr);
  });
  h["set_title"] = with_tray([](AppCore&, Invoke& call, Tray& tray) -> Answer {
    auto title = optional_string(call, "title");
    if (!title) return std::unexpected(title.error());
    app_indicator_set_title(tray.indicator.get(), title->value_or("").c_str());
    return json(nullptr);
  });
  h["set_visible"] = with_tray([](AppCore&, Invoke& call, Tray& tray) -> Answer {
    auto visible = take_bool(call, "visible");
    if (!visible) return std::unexpected(visible.error());
    app_indicator_set_status(tray.indicator.get(),
                             *visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return json(nullptr);
  });
  h["set_temp_dir_path"] = with_tray([](AppCore&, Invoke& call, Tray& tray) -> Answer {
    auto path = optional_string(call, "path");
    if (!path) return std::unexpected(path.error());
    auto dir = icon_dir_of(path->value_or(""));
    if (!dir) return std::unexpected(dir.error());
    tray.icon_dir = *dir;
    return json(nullptr);
  });
  // Status-notifier items have no tooltip of their own, no template icons (a macOS notion),
  // and always show their menu on any click.
  h["set_tooltip"] = unsupported();
  h["set_icon_as_template"] = unsupported();
  h["set_show_menu_on_left_click"] = unsupported();
  return h;
}

}  // namespace webview::detail
