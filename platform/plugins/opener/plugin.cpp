#include "platform/plugins/opener/commands.h"
#include "platform/plugins/plugins.h"
#include "platform/webview/app_handle.h"
#include "platform/webview/context.h"

namespace plugins {
namespace {

const char* const kOpenerPageApi = R"js((function () {
  'use strict';
  const d = window.__DESKTOP__;
  if (!d || d.opener) return;
  const invoke = d.core.invoke;
  Object.defineProperty(d, 'opener', {
    value: Object.freeze({
      // Opens the URL with the desktop's default handler (or the named program).
      openUrl: (url, openWith) => invoke('plugin:opener|open_url', { url: String(url), with: openWith }),
      // Shows the file or folder selected in the file manager.
      revealItemInDir: (path) => invoke('plugin:opener|reveal_item_in_dir', { path: String(path) }),
    }),
    writable: false, enumerable: true, configurable: false,
  });
})();
)js";

}  // namespace

webview::Plugin opener_plugin() {
  webview::Plugin plugin;
  plugin.name = "opener";
  plugin.page_api_script = kOpenerPageApi;
  plugin.commands = [](webview::Invoke& call) { return opener::handle(call, call.app.context().authority); };
  return plugin;
}

}  // namespace plugins
