// The menu bar: built once per window from the application menu, with the accelerators in
// the window's accelerator group.
#include "platform/webview/menu.h"

#include <fmt/format.h>

#include "platform/webview/core.h"

namespace webview {

vel::Result<Accelerator> parse_accelerator(std::string_view text) {
  auto bad = [&](std::string_view why) { return vel::fail(fmt::format("invalid accelerator `{}`: {}", text, why)); };
  Accelerator accel;
  std::string_view rest = text;
  for (;;) {
    auto plus = rest.find('+');
    // A trailing "+" after a modifier is the plus key itself ("Ctrl++").
    if (plus == std::string_view::npos || plus + 1 == rest.size()) break;
    std::string mod(rest.substr(0, plus));
    for (auto& c : mod) c = g_ascii_tolower(c);
    if (mod == "cmdorctrl" || mod == "commandorcontrol" || mod == "ctrl" || mod == "control") {
      accel.modifiers |= GDK_CONTROL_MASK;
    } else if (mod == "shift") {
      accel.modifiers |= GDK_SHIFT_MASK;
    } else if (mod == "alt" || mod == "option") {
      accel.modifiers |= GDK_MOD1_MASK;
    } else if (mod == "super" || mod == "cmd" || mod == "command" || mod == "meta") {
      accel.modifiers |= GDK_SUPER_MASK;
    } else {
      return bad(fmt::format("unknown modifier `{}`", rest.substr(0, plus)));
    }
    rest.remove_prefix(plus + 1);
  }
  if (rest.empty()) return bad("no key");
  if (rest.size() == 1 && g_ascii_isalnum(rest[0])) {
    accel.key = gdk_unicode_to_keyval(g_ascii_tolower(rest[0]));
  } else if (rest == "+" || rest == "Plus") {
    accel.key = GDK_KEY_plus;
  } else {
    std::string name(rest);
    accel.key = gdk_keyval_from_name(name.c_str());
    if (accel.key == GDK_KEY_VoidSymbol || accel.key == 0) return bad(fmt::format("unknown key `{}`", rest));
  }
  return accel;
}

vel::Result<MenuItem> MenuItem::normal(std::string id, std::string text, bool enabled, std::string accelerator) {
  if (!accelerator.empty())
    if (auto a = parse_accelerator(accelerator); !a) return std::unexpected(a.error());
  MenuItem item;
  item.id = std::move(id);
  item.text = std::move(text);
  item.enabled = enabled;
  item.accelerator = std::move(accelerator);
  return item;
}

namespace detail {
namespace {

struct Activation {
  std::weak_ptr<AppCore> core;
  std::string window;
  MenuItem item;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  auto core = a->core.lock();
  if (!core) return;
  using K = MenuItem::Kind;
  if (a->item.kind == K::normal) {
    if (core->menu_handler) core->menu_handler(core->handle(), MenuEvent{a->item.id});
    return;
  }
  WindowState* w = core->find_window(a->window);
  if (!w) return;
  const char* command = a->item.kind == K::cut     ? WEBKIT_EDITING_COMMAND_CUT
                        : a->item.kind == K::copy  ? WEBKIT_EDITING_COMMAND_COPY
                        : a->item.kind == K::paste ? WEBKIT_EDITING_COMMAND_PASTE
                                                   : WEBKIT_EDITING_COMMAND_SELECT_ALL;
  webkit_web_view_execute_editing_command(w->view, command);
}

struct Predefined {
  const char* label;
  unsigned key;
};
Predefined predefined(MenuItem::Kind kind) {
  switch (kind) {
    case MenuItem::Kind::cut: return {"Cu_t", GDK_KEY_x};
    case MenuItem::Kind::copy: return {"_Copy", GDK_KEY_c};
    case MenuItem::Kind::paste: return {"_Paste", GDK_KEY_v};
    default: return {"Select _All", GDK_KEY_a};
  }
}

}  // namespace

GtkWidget* build_menubar(AppCore& core, WindowState& w, const Menu& menu) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (auto& submenu : menu.submenus) {
    GtkWidget* top = gtk_menu_item_new_with_label(submenu.text.c_str());
    gtk_widget_set_sensitive(top, submenu.enabled);
    GtkWidget* items = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(items), w.accel.get());
    for (auto& item : submenu.items) {
      GtkWidget* widget = nullptr;
      Accelerator accel;
      if (item.kind == MenuItem::Kind::separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(items), gtk_separator_menu_item_new());
        continue;
      }
      if (item.kind == MenuItem::Kind::normal) {
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        if (!item.accelerator.empty()) accel = parse_accelerator(item.accelerator).value_or(Accelerator{});
      } else {
        auto p = predefined(item.kind);
        widget = gtk_menu_item_new_with_mnemonic(p.label);
        accel = {p.key, GDK_CONTROL_MASK};
      }
      gtk_widget_set_sensitive(widget, item.enabled);
      if (accel.key)
        gtk_widget_add_accelerator(widget, "activate", w.accel.get(), accel.key, GdkModifierType(accel.modifiers),
                                   GTK_ACCEL_VISIBLE);
      gobj::connect(widget, "activate", G_CALLBACK(on_activate), Activation{core.weak_from_this(), w.label, item});
      gtk_menu_shell_append(GTK_MENU_SHELL(items), widget);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

}  // namespace detail
}  // namespace webview
