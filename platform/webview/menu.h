#pragma once
// The application-wide menu bar: submenus of normal items (an id the menu handler receives),
// separators, and the platform's predefined editing items, which act natively on the web view
// of the window whose menu (or accelerator) was used.
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/error.h"

namespace webview {

struct MenuItem {
  enum class Kind { normal, separator, cut, copy, paste, select_all };
  Kind kind = Kind::normal;
  std::string id;           // normal items only
  std::string text;         // normal items; predefined items use the platform's text
  std::string accelerator;  // "CmdOrCtrl+Shift+Z"; empty for none
  bool enabled = true;

  // A normal item; fails when the accelerator text cannot be read.
  static vel::Result<MenuItem> normal(std::string id, std::string text, bool enabled, std::string accelerator);
  static MenuItem separator() { return {Kind::separator}; }
  static MenuItem predefined(Kind kind) { return {kind}; }
};

struct Submenu {
  std::string text;
  bool enabled = true;
  std::vector<MenuItem> items;
};

struct Menu {
  std::vector<Submenu> submenus;
};

// What the application-wide menu handler receives: the id of the activated normal item.
struct MenuEvent {
  std::string id;
};

// An accelerator as key and modifiers; "CmdOrCtrl" is the Control key here.
struct Accelerator {
  unsigned key = 0;        // GDK key value, lower case for letters
  unsigned modifiers = 0;  // GdkModifierType bits
};
vel::Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace webview
