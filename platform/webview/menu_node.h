#pragma once
// A page's menu, submenu or item, held by id; shown by rebuilding GTK widgets from it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview/image.h"

namespace webview::detail {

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
};

}  // namespace webview::detail
