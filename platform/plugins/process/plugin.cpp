#include <climits>

#include "platform/plugins/plugins.h"
#include "platform/webview/app_handle.h"
#include "platform/webview/args.h"

namespace plugins {
namespace {

const char* const kPageApi = R"js((function () {
  'use strict';
  const d = window.__DESKTOP__;
  if (!d || d.process) return;
  const invoke = d.core.invoke;
  Object.defineProperty(d, 'process', {
    value: Object.freeze({
      // Ends the application with the exit code (0 when none is given).
      exit: (code) => invoke('plugin:process|exit', { code: code === undefined ? 0 : code }),
      // Starts the application anew and ends this instance.
      relaunch: () => invoke('plugin:process|restart'),
    }),
    writable: false, enumerable: true, configurable: false,
  });
})();
)js";

bool handle(webview::Invoke& call) {
  if (call.command == "exit") {
    int code = 0;
    auto found = webview::find_arg(call, "code");
    if (rejected(call, found)) return true;
    if (*found && !(*found)->is_null()) {
      const auto& v = **found;
      if (!v.is_number_integer() || v.get<int64_t>() < INT_MIN || v.get<int64_t>() > INT_MAX) {
        call.responder.reject(webview::invalid_args("code", call.command, webview::invalid_type(v, "i32")));
        return true;
      }
      code = static_cast<int>(v.get<int64_t>());
    }
    call.responder.resolve(nullptr);
    call.app.exit(code);
    return true;
  }
  if (call.command == "restart") {
    call.responder.resolve(nullptr);
    call.app.restart();
    return true;
  }
  return false;
}

}  // namespace

webview::Plugin process_plugin() {
  webview::Plugin plugin;
  plugin.name = "process";
  plugin.page_api_script = kPageApi;
  plugin.commands = handle;
  return plugin;
}

}  // namespace plugins
