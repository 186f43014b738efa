// The "menu" group: menus, submenus and items that pages make and hold by id, shown as a
// window's menu bar or as a pop-up (page_menu.cpp). An activated item reaches the pages as the
// page event "menu://activated" with the item's id; a check item has already changed its state then.
#include <fmt/format.h>

#include "platform/webview/groups.h"
#include "platform/webview/image.h"
#include "platform/webview/menu.h"
#include "platform/webview/menu_node.h"

namespace webview::detail {
namespace {

using nlohmann::json;
using Kind = MenuNode::Kind;

struct KindName {
  Kind kind;
  const char* name;
};
constexpr KindName kKinds[] = {{Kind::menu, "Menu"},          {Kind::submenu, "Submenu"},
                               {Kind::item, "MenuItem"},      {Kind::check, "Check"},
                               {Kind::icon, "Icon"},          {Kind::predefined, "Predefined"}};

const char* kind_name(Kind kind) {
  for (auto& k : kKinds)
    if (k.kind == kind) return k.name;
  return "MenuItem";
}

// Predefined items this platform can do, with their default texts.
struct PredefinedItem {
  const char* name;
  const char* text;
  const char* accelerator;
};
constexpr PredefinedItem kPredefined[] = {
    {"Separator", "", ""},           {"Undo", "Undo", "CmdOrCtrl+Z"},        {"Redo", "Redo", "CmdOrCtrl+Shift+Z"},
    {"Cut", "Cut", "CmdOrCtrl+X"},   {"Copy", "Copy", "CmdOrCtrl+C"},        {"Paste", "Paste", "CmdOrCtrl+V"},
    {"SelectAll", "Select All", "CmdOrCtrl+A"}, {"Minimize", "Minimize", ""}, {"Maximize", "Maximize", ""},
    {"Fullscreen", "Toggle Full Screen", "F11"}, {"CloseWindow", "Close Window", "CmdOrCtrl+W"},
    {"Quit", "Quit", "CmdOrCtrl+Q"},
};
const PredefinedItem* find_predefined(std::string_view name) {
  for (auto& p : kPredefined)
    if (name == p.name) return &p;
  return nullptr;
}

json entry(const MenuNode& node) { return json::array({node.rid, kind_name(node.kind)}); }

vel::Result<std::shared_ptr<MenuNode>> node_arg(AppCore& core, const Invoke& call, const json& value) {
  auto rid = resource_id(value);
  if (!rid) return vel::fail("a menu item is given by its resource id");
  return core.resource<MenuNode>(*rid, call.webview_label, "a menu or menu item");
}

vel::Result<std::shared_ptr<MenuNode>> held_node(AppCore& core, const Invoke& call, const char* key = "rid") {
  auto rid = take_u32(call, key);
  if (!rid) return std::unexpected(rid.error());
  return core.resource<MenuNode>(*rid, call.webview_label, "a menu or menu item");
}

// Levels from the node down to its deepest item, itself counted (bounded by max_menu_depth).
size_t height(const MenuNode& node) {
  size_t below = 0;
  for (auto& child : node.items) below = std::max(below, height(*child));
  return below + 1;
}

// Levels from the top of the menu down to `node`, itself counted; 0 when `node` lies inside
// `wanted` (walked upwards, so any depth is safe).
size_t level_in(const MenuNode& node, const MenuNode& wanted) {
  size_t level = 0;
  std::shared_ptr<MenuNode> up;
  for (const MenuNode* at = &node; at; at = up.get()) {
    if (at == &wanted) return 0;
    ++level;
    up = at->parent.lock();
  }
  return level;
}

// Puts the items in their new place (they were checked by items_of).
void place(const std::shared_ptr<MenuNode>& parent, const std::vector<std::shared_ptr<MenuNode>>& items) {
  for (auto& item : items) item->parent = parent;
}


vel::Result<std::shared_ptr<MenuNode>> make_node(AppCore& core, const Invoke& call, const std::string& kind_text,
                                                 const json& options);

// Items to put into a menu: ids of held items, or option objects {kind, ...} made on the spot.
// `parent` is the menu they go into, or null for one being made (then one level above them).
vel::Result<std::vector<std::shared_ptr<MenuNode>>> items_of(AppCore& core, const Invoke& call, const json& list,
                                                             const MenuNode* parent) {
  std::vector<std::shared_ptr<MenuNode>> out;
  const json items = list.is_array() ? list : json::array({list});
  for (auto& value : items) {
    std::shared_ptr<MenuNode> node;
    if (value.is_object()) {
      auto kind = value.find("kind");
      if (kind != value.end() && !kind->is_string() && !kind->is_null())
        return vel::fail(fmt::format("a menu item's `kind`: {}", invalid_type(*kind, "a string")));
      auto made = make_node(core, call, kind != value.end() && kind->is_string() ? kind->get<std::string>() : "MenuItem", value);
      if (!made) return std::unexpected(made.error());
      node = *made;
    } else {
      auto found = node_arg(core, call, value);
      if (!found) return std::unexpected(found.error());
      node = *found;
    }
    if (node->kind == Kind::menu) return vel::fail("a menu cannot go into another menu; use a submenu");
    const size_t above = parent ? level_in(*parent, *node) : 1;
    if (above == 0) return vel::fail("a submenu cannot go into itself");
    if (!node->parent.expired() || std::find(out.begin(), out.end(), node) != out.end())
      return vel::fail(fmt::format("menu item {} is already in a menu: remove it from there first", node->rid));
    if (above + height(*node) > max_menu_depth)
      return vel::fail(fmt::format("a menu nests at most {} levels", max_menu_depth));
    out.push_back(std::move(node));
  }
  return out;
}

vel::Result<std::shared_ptr<MenuNode>> make_node(AppCore& core, const Invoke& call, const std::string& kind_text,
                                                 const json& o) {
  std::optional<Kind> kind;
  for (auto& k : kKinds)
    if (kind_text == k.name || kind_text == std::string(k.name) + "MenuItem") kind = k.kind;
  if (!kind) return vel::fail(fmt::format("unknown menu kind `{}`", kind_text));
  if (!o.is_object() && !o.is_null()) return vel::fail(invalid_args("options", call.command, invalid_type(o, "a map")));
  const json options = o.is_object() ? o : json::object();
  auto node = std::make_shared<MenuNode>();
  node->kind = *kind;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = options.find(key);
    return it != options.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
  };
  for (const char* key : {"id", "text", "accelerator", "item"})
    if (options.contains(key) && !options[key].is_string() && !options[key].is_null() && !(std::string_view(key) == "item" && options[key].is_object()))
      return vel::fail(invalid_args("options", call.command, fmt::format("`{}`: {}", key, invalid_type(options[key], "a string"))));
  for (const char* key : {"enabled", "checked"})
    if (options.contains(key) && !options[key].is_boolean() && !options[key].is_null())
      return vel::fail(invalid_args("options", call.command, fmt::format("`{}`: {}", key, invalid_type(options[key], "a boolean"))));
  node->text = text("text").value_or("");
  // Checked above: a boolean, or absent or null for the default.
  auto flag = [&](const char* key, bool fallback) {
    auto it = options.find(key);
    return it != options.end() && it->is_boolean() ? it->get<bool>() : fallback;
  };
  node->enabled = flag("enabled", true);
  node->checked = flag("checked", false);
  if (auto accel = text("accelerator"); accel && !accel->empty()) {
    if (auto parsed = parse_accelerator(*accel); !parsed) return std::unexpected(parsed.error());
    node->accelerator = *accel;
  }
  if (*kind == Kind::predefined) {
    auto name = text("item").value_or("");
    auto* p = find_predefined(name);
    if (!p) return vel::fail(fmt::format("the predefined menu item `{}` is not supported on this platform", name));
    node->predefined = p->name;
    if (node->text.empty()) node->text = p->text;
    if (node->accelerator.empty()) node->accelerator = p->accelerator;
  }
  if (*kind == Kind::icon && options.contains("icon") && !options["icon"].is_null()) {
    auto image = image_arg(core, call, options["icon"]);
    if (!image) return std::unexpected(image.error());
    node->icon = std::move(*image);
  }
  if ((*kind == Kind::menu || *kind == Kind::submenu) && options.contains("items")) {
    auto items = items_of(core, call, options["items"], nullptr);
    if (!items) return std::unexpected(items.error());
    place(node, *items);
    node->items = std::move(*items);
  }
  node->rid = core.add_resource(node, call.webview_label);
  node->id = text("id").value_or(std::to_string(node->rid));
  return node;
}

// After a change of a menu's model: every menu that shows it is built again.
Answer changed(AppCore& core) {
  refresh_menus(core);
  return json(nullptr);
}

// A held menu or submenu, the only nodes that hold items.
vel::Result<std::shared_ptr<MenuNode>> container(AppCore& core, const Invoke& call) {
  auto node = held_node(core, call);
  if (!node) return node;
  if ((*node)->kind != Kind::menu && (*node)->kind != Kind::submenu) return vel::fail("only menus and submenus hold items");
  return node;
}

// A command on one held menu or item.
template <Answer (*body)(AppCore&, Invoke&, MenuNode&)>
Answer on_node(AppCore& core, Invoke& call) {
  auto node = held_node(core, call);
  if (!node) return std::unexpected(node.error());
  return body(core, call, **node);
}

MenuNode* find_by_id(MenuNode& node, const std::string& id) {
  for (auto& child : node.items) {
    if (child->id == id) return child.get();
    if (auto* found = find_by_id(*child, id)) return found;
  }
  return nullptr;
}

// ---- making menus ----

Answer made(const vel::Result<std::shared_ptr<MenuNode>>& node) {
  if (!node) return std::unexpected(node.error());
  return json::array({(*node)->rid, (*node)->id});
}

Answer new_node(AppCore& core, Invoke& call) {
  auto kind = take_string(call, "kind");
  if (!kind) return std::unexpected(kind.error());
  auto options = find_arg(call, "options");
  if (!options) return std::unexpected(options.error());
  return made(make_node(core, call, *kind, *options ? **options : json(nullptr)));
}

Answer create_default(AppCore& core, Invoke& call) {
  auto predefined = [](const char* name) { return json{{"kind", "Predefined"}, {"item", name}}; };
  auto submenu = [](const char* text, json items) { return json{{"kind", "Submenu"}, {"text", text}, {"items", items}}; };
  const json options = {
      {"items",
       {submenu("File", {predefined("CloseWindow"), predefined("Separator"), predefined("Quit")}),
        submenu("Edit", {predefined("Undo"), predefined("Redo"), predefined("Separator"), predefined("Cut"),
                         predefined("Copy"), predefined("Paste"), predefined("SelectAll")}),
        submenu("View", {predefined("Fullscreen")}),
        submenu("Window", {predefined("Minimize"), predefined("Maximize"), predefined("Separator"),
                           predefined("CloseWindow")})}}};
  return made(make_node(core, call, "Menu", options));
}

// ---- a menu's items ----

Answer insert_items(AppCore& core, Invoke& call, std::optional<size_t> position) {
  auto menu = container(core, call);
  if (!menu) return std::unexpected(menu.error());
  auto list = require_arg(call, "items");
  if (!list) return std::unexpected(list.error());
  auto items = items_of(core, call, **list, menu->get());
  if (!items) return std::unexpected(items.error());
  place(*menu, *items);
  auto& children = (*menu)->items;
  size_t at = position ? std::min(*position, children.size()) : children.size();
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(at), items->begin(), items->end());
  return changed(core);
}

Answer append(AppCore& core, Invoke& call) { return insert_items(core, call, std::nullopt); }

Answer prepend(AppCore& core, Invoke& call) { return insert_items(core, call, 0); }

Answer insert(AppCore& core, Invoke& call) {
  auto position = take_u32(call, "position");
  if (!position) return std::unexpected(position.error());
  return insert_items(core, call, *position);
}

Answer remove_item(AppCore& core, Invoke& call) {
  auto menu = container(core, call);
  if (!menu) return std::unexpected(menu.error());
  auto item = held_node(core, call, "item");
  if (!item) return std::unexpected(item.error());
  auto& children = (*menu)->items;
  auto it = std::find(children.begin(), children.end(), *item);
  if (it == children.end()) return vel::fail("the item is not in that menu");
  take_out_of_menu(**item);
  return changed(core);
}

Answer remove_at(AppCore& core, Invoke& call) {
  auto menu = container(core, call);
  if (!menu) return std::unexpected(menu.error());
  auto position = take_u32(call, "position");
  if (!position) return std::unexpected(position.error());
  auto& children = (*menu)->items;
  if (*position >= children.size()) return json(nullptr);
  auto removed = children[*position];
  take_out_of_menu(*removed);
  refresh_menus(core);
  return entry(*removed);
}

Answer items(AppCore& core, Invoke& call) {
  auto menu = container(core, call);
  if (!menu) return std::unexpected(menu.error());
  json list = json::array();
  for (auto& child : (*menu)->items) list.push_back(entry(*child));
  return list;
}

Answer get(AppCore& core, Invoke& call) {
  auto menu = container(core, call);
  if (!menu) return std::unexpected(menu.error());
  auto id = take_string(call, "id");
  if (!id) return std::unexpected(id.error());
  MenuNode* found = find_by_id(**menu, *id);
  return found ? entry(*found) : json(nullptr);
}

// ---- one item ----

Answer text(AppCore&, Invoke&, MenuNode& node) { return json(node.text); }

Answer set_text(AppCore& core, Invoke& call, MenuNode& node) {
  auto text = take_string(call, "text");
  if (!text) return std::unexpected(text.error());
  node.text = *text;
  return changed(core);
}

Answer is_enabled(AppCore&, Invoke&, MenuNode& node) { return json(node.enabled); }

Answer set_enabled(AppCore& core, Invoke& call, MenuNode& node) {
  auto enabled = take_bool(call, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  node.enabled = *enabled;
  return changed(core);
}

Answer is_checked(AppCore&, Invoke&, MenuNode& node) {
  if (node.kind != Kind::check) return vel::fail("only check items have a checked state");
  return json(node.checked);
}

Answer set_checked(AppCore& core, Invoke& call, MenuNode& node) {
  if (node.kind != Kind::check) return vel::fail("only check items have a checked state");
  auto checked = take_bool(call, "checked");
  if (!checked) return std::unexpected(checked.error());
  node.checked = *checked;
  return changed(core);
}

Answer set_accelerator(AppCore& core, Invoke& call, MenuNode& node) {
  auto accel = optional_string(call, "accelerator");
  if (!accel) return std::unexpected(accel.error());
  if (*accel && !(*accel)->empty())
    if (auto parsed = parse_accelerator(**accel); !parsed) return std::unexpected(parsed.error());
  node.accelerator = accel->value_or("");
  return changed(core);
}

Answer set_icon(AppCore& core, Invoke& call, MenuNode& node) {
  if (node.kind != Kind::icon) return vel::fail("only icon items have an icon");
  auto icon = find_arg(call, "icon");
  if (!icon) return std::unexpected(icon.error());
  if (!*icon || (*icon)->is_null()) {
    node.icon.reset();
  } else {
    auto image = image_arg(core, call, **icon);
    if (!image) return std::unexpected(image.error());
    node.icon = std::move(*image);
  }
  return changed(core);
}

// ---- where a menu shows ----

Answer set_as_app_menu(AppCore& core, Invoke& call) {
  auto menu = held_node(core, call);
  if (!menu) return std::unexpected(menu.error());
  if ((*menu)->kind != Kind::menu) return vel::fail("only a menu can be the application menu");
  json previous = core.page_app_menu ? json(core.page_app_menu->rid) : json(nullptr);
  core.page_app_menu = *menu;
  refresh_menus(core);
  return previous;
}

Answer set_as_window_menu(AppCore& core, Invoke& call) {
  auto menu = held_node(core, call);
  if (!menu) return std::unexpected(menu.error());
  if ((*menu)->kind != Kind::menu) return vel::fail("only a menu can be a window's menu");
  auto w = target_window(core, call);
  if (!w) return std::unexpected(w.error());
  json previous = (*w)->window_menu ? json((*w)->window_menu->rid) : json(nullptr);
  (*w)->window_menu = *menu;
  install_menu(core, **w);
  return previous;
}

Answer popup(AppCore& core, Invoke& call) {
  auto menu = held_node(core, call);
  if (!menu) return std::unexpected(menu.error());
  if ((*menu)->kind != Kind::menu && (*menu)->kind != Kind::submenu) return vel::fail("only menus and submenus pop up");
  auto w = target_window(core, call);
  if (!w) return std::unexpected(w.error());
  GtkWidget* popup = build_page_popup(core, **w, **menu);
  gtk_menu_attach_to_widget(GTK_MENU(popup), (*w)->window, nullptr);
  g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     // Destroyed once the activated item has run.
                     g_idle_add([](gpointer m) -> gboolean {
                       gtk_widget_destroy(GTK_WIDGET(m));
                       return G_SOURCE_REMOVE;
                     }, shell);
                   }), nullptr);
  gtk_widget_show_all(popup);
  gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
  return json(nullptr);
}

constexpr Entry kMenuCommands[] = {
    {"new", new_node},
    {"create_default", create_default},
    {"append", append},
    {"prepend", prepend},
    {"insert", insert},
    {"remove", remove_item},
    {"remove_at", remove_at},
    {"items", items},
    {"get", get},
    {"text", on_node<text>},
    {"set_text", on_node<set_text>},
    {"is_enabled", on_node<is_enabled>},
    {"set_enabled", on_node<set_enabled>},
    {"is_checked", on_node<is_checked>},
    {"set_checked", on_node<set_checked>},
    {"set_accelerator", on_node<set_accelerator>},
    {"set_icon", on_node<set_icon>},
    {"set_as_app_menu", set_as_app_menu},
    {"set_as_window_menu", set_as_window_menu},
    {"popup", popup},
    // Menus of the macOS application menu bar only.
    {"set_as_help_menu_for_nsapp", unsupported},
    {"set_as_windows_menu_for_nsapp", unsupported},
};

}  // namespace

std::span<const Entry> menu_handlers() { return kMenuCommands; }

}  // namespace webview::detail
