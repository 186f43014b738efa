#pragma once
// The Edit menu. Undo and Redo are relayed to the pages as key presses, so that the
// dashboard's own undo handling runs; Cut, Copy, Paste and Select All act natively.
#include "platform/common/error.h"
#include "platform/webview/app_handle.h"
#include "platform/webview/menu.h"

namespace shell {

inline constexpr const char* kUndoScript =
    "(function(){var e=new KeyboardEvent('keydown',{key:'z',code:'KeyZ',metaKey:true,bubbles:true,cancelable:true});"
    "(document.activeElement||document.body).dispatchEvent(e);if(!e.defaultPrevented)window.dispatchEvent(e);})();";
inline constexpr const char* kRedoScript =
    "(function(){var e=new KeyboardEvent('keydown',{key:'z',code:'KeyZ',metaKey:true,shiftKey:true,bubbles:true,"
    "cancelable:true});(document.activeElement||document.body).dispatchEvent(e);if(!e.defaultPrevented)"
    "window.dispatchEvent(e);})();";

vel::Result<webview::Menu> build_menu();

// Evaluates the undo or redo script in every web view; any other id does nothing.
void menu_event_handler(const webview::AppHandle& app, const webview::MenuEvent& event);

}  // namespace shell
