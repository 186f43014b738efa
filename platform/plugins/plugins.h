#pragma once
// The page's plug-ins. Register them with webview::Builder::plugin; each answers the commands
// "plugin:NAME|..." and attaches its page API to __DESKTOP__ as NAME (see the README).
//
//   http       fetch, fetch_send, fetch_read_body   __DESKTOP__.http.fetch(url, init)
//   websocket  connect, send                       __DESKTOP__.websocket.connect(url, options)
//   opener     open_url, reveal_item_in_dir        __DESKTOP__.opener.openUrl / revealItemInDir
//   process    exit, restart                       __DESKTOP__.process.exit / relaunch
//   updater    check, download, install,           __DESKTOP__.updater.check() -> update or null
//              download_and_install                (platform/plugins/updater/)
#include <filesystem>
#include <string>

#include "platform/webview/command.h"

namespace plugins {

// The HTTP client keeps its cookies in "cookies.txt" in the application-cache directory: read
// when the application starts, written when it exits.
webview::Plugin http_plugin();
webview::Plugin websocket_plugin();
webview::Plugin opener_plugin();
webview::Plugin process_plugin();

struct UpdaterOptions {
  std::filesystem::path target;  // the executable an update replaces; empty: the running one
  std::string extra_ca_file;     // a PEM certificate trusted besides the system's; empty: none
};
// The self-update plug-in: its endpoint and key come from the context's "updater" section.
webview::Plugin updater_plugin(UpdaterOptions options = {});

}  // namespace plugins
