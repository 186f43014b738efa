#pragma once
// The page's plug-ins. Register them with webview::Builder::plugin; each answers the commands
// "plugin:NAME|..." and attaches its page API to __DESKTOP__ as NAME (see the README).
//
//   http       fetch, fetch_send, fetch_read_body   __DESKTOP__.http.fetch(url, init)
//   websocket  connect, send                       __DESKTOP__.websocket.connect(url, options)
//   opener     open_url, reveal_item_in_dir        __DESKTOP__.opener.openUrl / revealItemInDir
//   process    exit, restart                       __DESKTOP__.process.exit / relaunch
#include "platform/webview/command.h"

namespace plugins {

// The HTTP client keeps its cookies in "cookies.txt" in the application-cache directory: read
// when the application starts, written when it exits.
webview::Plugin http_plugin();
webview::Plugin websocket_plugin();
webview::Plugin opener_plugin();
webview::Plugin process_plugin();

}  // namespace plugins
