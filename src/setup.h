#pragma once
// The start-up hook: menu, splash window, page script, splash time-out, dashboard origin from
// the settings, the hidden main window, and the local server's start.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/common/error.h"
#include "platform/json/json.h"
#include "platform/webview/app_handle.h"
#include "platform/webview/window.h"

namespace shell {

struct HookState {
  std::string page_script_token;  // only composes the page script
  std::string server_token;       // moved into the server's start
  uint16_t port = 0;
};

// The 229-byte script that reveals the splash page's error text.
inline constexpr const char* kSplashTimeoutScript =
    "\n"
    "                        (function() {\n"
    "                            var el = document.getElementById('load-error');\n"
    "                            if (el) el.style.display = 'block';\n"
    "                        })();\n"
    "                    ";

std::string page_script(std::string_view token, uint16_t port);

// The staging origin when the document's `staging_mode` is the boolean true, else production.
std::string_view dashboard_origin(const json::Value& settings);

vel::Status setup_hook(const webview::AppHandle& app, HookState state);
void on_main_page_load(const webview::Window& window, webview::PageLoad event);
void splash_timeout_task(webview::AppHandle app);

}  // namespace shell
