#pragma once
// A page's menu, submenu or item, held by id; shown by rebuilding GTK widgets from it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview/image.h"

namespace webview::detail {

// How many levels a page's menu may nest, the menu itself counted: every walk over a menu is
// bounded by it.
inline constexpr size_t max_menu_depth = 64;

// A node sits in one place at a time (as a GTK widget does): in one menu or submenu, or in none.
struct MenuNode : Resource {
  enum class Kind { menu, submenu, item, check, icon, predefined };
  Kind kind = Kind::item;
  uint32_t rid = 0;
  std::string id;           // reported when activated; found by plugin:menu|get
  std::string text;
  std::string accelerator;  // "CmdOrCtrl+Shift+Z"; empty for none
  std::string predefined;   // "Copy", "Quit", ... for predefined items
  bool enabled = true;
  bool checked = false;
  std::optional<Image> icon;
  std::vector<std::shared_ptr<MenuNode>> items;  // menus and submenus
  std::weak_ptr<MenuNode> parent;                // the menu or submenu it sits in
};

// Takes `node` out of the menu it sits in, if any.
inline void take_out_of_menu(MenuNode& node) {
  if (auto parent = node.parent.lock()) std::erase_if(parent->items, [&](auto& child) { return child.get() == &node; });
  node.parent.reset();
}

}  // namespace webview::detail
