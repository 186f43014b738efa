// A page's menus shown: GTK menu bars and pop-ups built from the menu nodes, whose items raise
// "menu://activated" or run their predefined action on the window that shows them.
#include "platform/webview/groups.h"
#include "platform/webview/menu.h"
#include "platform/webview/menu_node.h"

namespace webview::detail {
namespace {

using Kind = MenuNode::Kind;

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

}  // namespace webview::detail
