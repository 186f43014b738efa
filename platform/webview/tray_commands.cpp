// The "tray" group: tray icons that pages make and hold by id (tray.h), with an icon, a title
// and a page menu.
#include <fmt/format.h>

#include "platform/webview/groups.h"
#include "platform/webview/menu_node.h"
#include "platform/webview/tray.h"

namespace webview::detail {
namespace {

using nlohmann::json;

vel::Result<std::shared_ptr<Tray>> held_tray(AppCore& core, const Invoke& call) {
  auto rid = take_u32(call, "rid");
  if (!rid) return std::unexpected(rid.error());
  return core.resource<Tray>(*rid, call.webview_label, "a tray icon");
}

// A command on one held tray icon.
template <Answer (*body)(AppCore&, Invoke&, Tray&)>
Answer with_tray(AppCore& core, Invoke& call) {
  auto tray = held_tray(core, call);
  if (!tray) return std::unexpected(tray.error());
  return body(core, call, **tray);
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

// What `new` takes of its options once the tray is held: the icon folder, the icon, the menu
// and the title, in that order.
vel::Status apply_options(AppCore& core, const Invoke& call, Tray& tray, const json& options) {
  if (options.contains("tempDirPath") && options["tempDirPath"].is_string()) {
    auto dir = icon_dir_of(options["tempDirPath"].get<std::string>());
    if (!dir) return std::unexpected(dir.error());
    tray.icon_dir = *dir;
  }
  if (options.contains("icon") && !options["icon"].is_null()) {
    auto image = image_arg(core, call, options["icon"]);
    if (!image) return std::unexpected(image.error());
    if (auto r = show_icon(tray, *image); !r) return r;
  }
  if (options.contains("menu"))
    if (auto r = apply_menu(core, call, tray, options["menu"]); !r) return r;
  if (options.contains("title") && options["title"].is_string())
    app_indicator_set_title(tray.indicator.get(), options["title"].get<std::string>().c_str());
  return vel::ok();
}

Answer new_tray(AppCore& core, Invoke& call) {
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
  if (auto r = apply_options(core, call, *tray, options); !r) {
    core.resources.erase(rid);
    return std::unexpected(r.error());
  }
  app_indicator_set_status(tray->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
  return json::array({rid, tray->id});
}

Answer get_by_id(AppCore& core, Invoke& call) {
  auto id = take_string(call, "id");
  if (!id) return std::unexpected(id.error());
  auto rid = find_by_id(core, call, *id);
  return rid ? json(*rid) : json(nullptr);
}

Answer remove_by_id(AppCore& core, Invoke& call) {
  auto id = take_string(call, "id");
  if (!id) return std::unexpected(id.error());
  auto rid = find_by_id(core, call, *id);
  if (!rid) return vel::fail(fmt::format("no tray icon with the id `{}`", *id));
  core.resources.erase(*rid);
  return json(nullptr);
}

Answer set_icon(AppCore& core, Invoke& call, Tray& tray) {
  auto icon = require_arg(call, "icon");
  if (!icon) return std::unexpected(icon.error());
  if ((*icon)->is_null()) {
    tray.remove_icon_file();
    app_indicator_set_icon_full(tray.indicator.get(), "application-default-icon", tray.id.c_str());
    return json(nullptr);
  }
  auto image = image_arg(core, call, **icon);
  if (!image) return std::unexpected(image.error());
  if (auto r = show_icon(tray, *image); !r) return std::unexpected(r.error());
  return json(nullptr);
}

Answer set_menu(AppCore& core, Invoke& call, Tray& tray) {
  auto menu = require_arg(call, "menu");
  if (!menu) return std::unexpected(menu.error());
  if (auto r = apply_menu(core, call, tray, **menu); !r) return std::unexpected(r.error());
  return json(nullptr);
}

Answer set_title(AppCore&, Invoke& call, Tray& tray) {
  auto title = optional_string(call, "title");
  if (!title) return std::unexpected(title.error());
  app_indicator_set_title(tray.indicator.get(), title->value_or("").c_str());
  return json(nullptr);
}

Answer set_visible(AppCore&, Invoke& call, Tray& tray) {
  auto visible = take_bool(call, "visible");
  if (!visible) return std::unexpected(visible.error());
  app_indicator_set_status(tray.indicator.get(), *visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  return json(nullptr);
}

Answer set_temp_dir_path(AppCore&, Invoke& call, Tray& tray) {
  auto path = optional_string(call, "path");
  if (!path) return std::unexpected(path.error());
  auto dir = icon_dir_of(path->value_or(""));
  if (!dir) return std::unexpected(dir.error());
  tray.icon_dir = *dir;
  return json(nullptr);
}

constexpr Entry kTrayCommands[] = {
    {"new", new_tray},
    {"get_by_id", get_by_id},
    {"remove_by_id", remove_by_id},
    {"set_icon", with_tray<set_icon>},
    {"set_menu", with_tray<set_menu>},
    {"set_title", with_tray<set_title>},
    {"set_visible", with_tray<set_visible>},
    {"set_temp_dir_path", with_tray<set_temp_dir_path>},
    // Status-notifier items have no tooltip of their own, no template icons (a macOS notion),
    // and always show their menu on any click.
    {"set_tooltip", unsupported},
    {"set_icon_as_template", unsupported},
    {"set_show_menu_on_left_click", unsupported},
};

}  // namespace

std::span<const Entry> tray_handlers() { return kTrayCommands; }

}  // namespace webview::detail
