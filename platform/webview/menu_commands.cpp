// The "menu" group: menus, submenus and items that pages make and hold by id, shown as a
// window's menu bar or as a pop-up. An activated item reaches the pages as the page event
// "menu://activated" with the item's id; a check item has already changed its state then.
#include <fmt/format.h>

#include "platform/webview/groups.h"
#include "platform/webview/image.h"
#include "platform/webview/menu.h"
#include "platform/webview/menu_node.h"

namespace webview::detail {
namespace {

using nlohmann::json;
using Answer = vel::Result<json>;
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

vel::Result<std::shared_ptr<MenuNode>> held(AppCore& core, const Invoke& call, const char* key = "rid") {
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
      auto made = make_node(core, call, value.value("kind", std::string("MenuItem")), value);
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
  node->enabled = options.value("enabled", true);
  node->checked = options.value("checked", false);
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

// A command on one held menu or item.
Handler on_node(std::function<Answer(AppCore&, Invoke&, MenuNode&)> body) {
  return [body = std::move(body)](AppCore& core, Invoke& call) -> Answer {
    auto node = held(core, call);
    if (!node) return std::unexpected(node.error());
    return body(core, call, **node);
  };
}

// After a change of a menu's model: every menu that shows it is built again.
Answer changed(AppCore& core) {
  refresh_menus(core);
  return json(nullptr);
}

vel::Result<std::shared_ptr<MenuNode>> container(AppCore& core, const Invoke& call) {
  auto node = held(core, call);
  if (!node) return node;
  if ((*node)->kind != Kind::menu && (*node)->kind != Kind::submenu) return vel::fail("only menus and submenus hold items");
  return node;
}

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
  refresh_menus(core);
  return json(nullptr);
}

MenuNode* find_by_id(MenuNode& node, const std::string& id) {
  for (auto& child : node.items) {
    if (child->id == id) return child.get();
    if (auto* found = find_by_id(*child, id)) return found;
  }
  return nullptr;
}

// ---- showing ----

struct Activation {
  std::weak_ptr<AppCore> core;
  std::string window;
  std::weak_ptr<MenuNode> node;
};

void run_predefined(AppCore& core, WindowState& w, const std::string& name) {
  GtkWindow* window = GTK_WINDOW(w.window);
  if (name == "Quit") return core.request_exit(0, false);
  if (name == "CloseWindow") return close_window(core, w);
  if (name == "Minimize") return gtk_window_iconify(window);
  if (name == "Maximize") return gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
  if (name == "Fullscreen") {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    const bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
    return full ? gtk_window_unfullscreen(window) : gtk_window_fullscreen(window);
  }
  const char* command = name == "Undo"    ? WEBKIT_EDITING_COMMAND_UNDO
                        : name == "Redo"  ? WEBKIT_EDITING_COMMAND_REDO
                        : name == "Cut"   ? WEBKIT_EDITING_COMMAND_CUT
                        : name == "Copy"  ? WEBKIT_EDITING_COMMAND_COPY
                        : name == "Paste" ? WEBKIT_EDITING_COMMAND_PASTE
                                          : WEBKIT_EDITING_COMMAND_SELECT_ALL;
  webkit_web_view_execute_editing_command(w.view, command);
}

void on_activate(GtkMenuItem* widget, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  auto core = a->core.lock();
  auto node = a->node.lock();
  if (!core || !node) return;
  if (node->kind == Kind::predefined) {
    if (WindowState* w = core->find_window(a->window)) run_predefined(*core, *w, node->predefined);
    return;
  }
  if (node->kind == Kind::check) node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
  core->emit(nullptr, "menu://activated", {{"id", node->id}, {"window", a->window}});
}

void fill(AppCore& core, WindowState& w, GtkMenuShell* shell, const MenuNode& menu, GtkAccelGroup* accel);

GtkWidget* widget_of(AppCore& core, WindowState& w, const std::shared_ptr<MenuNode>& node, GtkAccelGroup* accel) {
  GtkWidget* widget = nullptr;
  if (node->kind == Kind::predefined && node->predefined == "Separator") return gtk_separator_menu_item_new();
  if (node->kind == Kind::check) {
    widget = gtk_check_menu_item_new_with_label(node->text.c_str());
    // Before the handler is connected: setting the state activates the item.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), node->checked);
  } else if (gobj::Pixbuf full; node->kind == Kind::icon && node->icon && (full = to_pixbuf(*node->icon))) {
    widget = gtk_menu_item_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gobj::Pixbuf small = gobj::adopt(gdk_pixbuf_scale_simple(full.get(), 16, 16, GDK_INTERP_BILINEAR));
    gtk_container_add(GTK_CONTAINER(box), gtk_image_new_from_pixbuf(small.get()));
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new(node->text.c_str()));
    gtk_container_add(GTK_CONTAINER(widget), box);
  } else {
    widget = gtk_menu_item_new_with_label(node->text.c_str());
  }
  gtk_widget_set_sensitive(widget, node->enabled);
  if (node->kind == Kind::submenu) {
    GtkWidget* items = gtk_menu_new();
    if (accel) gtk_menu_set_accel_group(GTK_MENU(items), accel);
    fill(core, w, GTK_MENU_SHELL(items), *node, accel);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), items);
    return widget;
  }
  if (accel && !node->accelerator.empty())
    if (auto a = parse_accelerator(node->accelerator); a && a->key)
      gtk_widget_add_accelerator(widget, "activate", accel, a->key, GdkModifierType(a->modifiers), GTK_ACCEL_VISIBLE);
  gobj::connect(widget, "activate", G_CALLBACK(on_activate), Activation{core.weak_from_this(), w.label, node});
  return widget;
}

void fill(AppCore& core, WindowState& w, GtkMenuShell* shell, const MenuNode& menu, GtkAccelGroup* accel) {
  for (auto& child : menu.items) gtk_menu_shell_append(shell, widget_of(core, w, child, accel));
}

}  // namespace

GtkWidget* build_page_menubar(AppCore& core, WindowState& w, const MenuNode& menu) {
  GtkWidget* bar = gtk_menu_bar_new();
  fill(core, w, GTK_MENU_SHELL(bar), menu, w.accel.get());
  return bar;
}

GtkWidget* build_page_popup(AppCore& core, WindowState& w, const MenuNode& menu) {
  GtkWidget* popup = gtk_menu_new();
  fill(core, w, GTK_MENU_SHELL(popup), menu, nullptr);
  return popup;
}

void refresh_menus(AppCore& core) {
  for (auto& [label, w] : core.windows)
    if (w->window_menu || core.page_app_menu) install_menu(core, *w);
  refresh_trays(core);
}

Handlers menu_handlers() {
  Handlers h;
  h["new"] = [](AppCore& core, Invoke& call) -> Answer {
    auto kind = take_string(call, "kind");
    if (!kind) return std::unexpected(kind.error());
    auto options = find_arg(call, "options");
    if (!options) return std::unexpected(options.error());
    auto node = make_node(core, call, *kind, *options ? **options : json(nullptr));
    if (!node) return std::unexpected(node.error());
    return json::array({(*node)->rid, (*node)->id});
  };
  h["create_default"] = [](AppCore& core, Invoke& call) -> Answer {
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
    auto node = make_node(core, call, "Menu", options);
    if (!node) return std::unexpected(node.error());
    return json::array({(*node)->rid, (*node)->id});
  };
  h["append"] = [](AppCore& core, Invoke& call) { return insert_items(core, call, std::nullopt); };
  h["prepend"] = [](AppCore& core, Invoke& call) { return insert_items(core, call, 0); };
  h["insert"] = [](AppCore& core, Invoke& call) -> Answer {
    auto position = take_u32(call, "position");
    if (!position) return std::unexpected(position.error());
    return insert_items(core, call, *position);
  };
  h["remove"] = [](AppCore& core, Invoke& call) -> Answer {
    auto menu = container(core, call);
    if (!menu) return std::unexpected(menu.error());
    auto item = held(core, call, "item");
    if (!item) return std::unexpected(item.error());
    auto& children = (*menu)->items;
    auto it = std::find(children.begin(), children.end(), *item);
    if (it == children.end()) return vel::fail("the item is not in that menu");
    take_out_of_menu(**item);
    refresh_menus(core);
    return json(nullptr);
  };
  h["remove_at"] = [](AppCore& core, Invoke& call) -> Answer {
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
  };
  h["items"] = [](AppCore& core, Invoke& call) -> Answer {
    auto menu = container(core, call);
    if (!menu) return std::unexpected(menu.error());
    json list = json::array();
    for (auto& child : (*menu)->items) list.push_back(entry(*child));
    return list;
  };
  h["get"] = [](AppCore& core, Invoke& call) -> Answer {
    auto menu = container(core, call);
    if (!menu) return std::unexpected(menu.error());
    auto id = take_string(call, "id");
    if (!id) return std::unexpected(id.error());
    MenuNode* found = find_by_id(**menu, *id);
    return found ? entry(*found) : json(nullptr);
  };
  h["text"] = on_node([](AppCore&, Invoke&, MenuNode& node) -> Answer { return json(node.text); });
  h["set_text"] = on_node([](AppCore& core, Invoke& call, MenuNode& node) -> Answer {
    auto text = take_string(call, "text");
    if (!text) return std::unexpected(text.error());
    node.text = *text;
    return changed(core);
  });
  h["is_enabled"] = on_node([](AppCore&, Invoke&, MenuNode& node) -> Answer { return json(node.enabled); });
  h["set_enabled"] = on_node([](AppCore& core, Invoke& call, MenuNode& node) -> Answer {
    auto enabled = take_bool(call, "enabled");
    if (!enabled) return std::unexpected(enabled.error());
    node.enabled = *enabled;
    return changed(core);
  });
  h["is_checked"] = on_node([](AppCore&, Invoke&, MenuNode& node) -> Answer {
    if (node.kind != Kind::check) return vel::fail("only check items have a checked state");
    return json(node.checked);
  });
  h["set_checked"] = on_node([](AppCore& core, Invoke& call, MenuNode& node) -> Answer {
    if (node.kind != Kind::check) return vel::fail("only check items have a checked state");
    auto checked = take_bool(call, "checked");
    if (!checked) return std::unexpected(checked.error());
    node.checked = *checked;
    return changed(core);
  });
  h["set_accelerator"] = on_node([](AppCore& core, Invoke& call, MenuNode& node) -> Answer {
    auto accel = optional_string(call, "accelerator");
    if (!accel) return std::unexpected(accel.error());
    if (*accel && !(*accel)->empty())
      if (auto parsed = parse_accelerator(**accel); !parsed) return std::unexpected(parsed.error());
    node.accelerator = accel->value_or("");
    return changed(core);
  });
  h["set_icon"] = on_node([](AppCore& core, Invoke& call, MenuNode& node) -> Answer {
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
  });
  h["set_as_app_menu"] = [](AppCore& core, Invoke& call) -> Answer {
    auto menu = held(core, call);
    if (!menu) return std::unexpected(menu.error());
    if ((*menu)->kind != Kind::menu) return vel::fail("only a menu can be the application menu");
    json previous = core.page_app_menu ? json(core.page_app_menu->rid) : json(nullptr);
    core.page_app_menu = *menu;
    refresh_menus(core);
    return previous;
  };
  h["set_as_window_menu"] = [](AppCore& core, Invoke& call) -> Answer {
    auto menu = held(core, call);
    if (!menu) return std::unexpected(menu.error());
    if ((*menu)->kind != Kind::menu) return vel::fail("only a menu can be a window's menu");
    auto w = target_window(core, call);
    if (!w) return std::unexpected(w.error());
    json previous = (*w)->window_menu ? json((*w)->window_menu->rid) : json(nullptr);
    (*w)->window_menu = *menu;
    install_menu(core, **w);
    return previous;
  };
  h["popup"] = [](AppCore& core, Invoke& call) -> Answer {
    auto menu = held(core, call);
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
  };
  // Menus of the macOS application menu bar only.
  h["set_as_help_menu_for_nsapp"] = unsupported();
  h["set_as_windows_menu_for_nsapp"] = unsupported();
  return h;
}

}  // namespace webview::detail
