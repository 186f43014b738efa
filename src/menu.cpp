#include "src/menu.h"

namespace shell {

vel::Result<webview::Menu> build_menu() {
  using webview::MenuItem;
  auto undo = MenuItem::normal("undo", "Undo", true, "CmdOrCtrl+Z");
  if (!undo) return std::unexpected(undo.error());
  auto redo = MenuItem::normal("redo", "Redo", true, "CmdOrCtrl+Shift+Z");
  if (!redo) return std::unexpected(redo.error());
  webview::Submenu edit{"Edit", true,
                        {std::move(*undo), std::move(*redo), MenuItem::separator(),
                         MenuItem::predefined(MenuItem::Kind::cut), MenuItem::predefined(MenuItem::Kind::copy),
                         MenuItem::predefined(MenuItem::Kind::paste),
                         MenuItem::predefined(MenuItem::Kind::select_all)}};
  return webview::Menu{{std::move(edit)}};
}

void menu_event_handler(const webview::AppHandle& app, const webview::MenuEvent& event) {
  if (event.id == "undo") app.eval_all(kUndoScript);
  else if (event.id == "redo") app.eval_all(kRedoScript);
}

}  // namespace shell
