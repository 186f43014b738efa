#include <climits>
#include <memory>

#include "platform/plugins/plugins.h"
#include "platform/webview/app_handle.h"
#include "platform/webview/args.h"
#include "platform/webview/command_table.h"

namespace plugins {
namespace {

const char* const kProcessPageApi = R"js((function () {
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

// The plug-in keeps no state of its own.
struct Process {};

void end_process(Process&, webview::Invoke& call) {
  int code = 0;
  auto found = webview::find_arg(call, "code");
  if (rejected(call, found)) return;
  if (*found && !(*found)->is_null()) {
    const auto& v = **found;
    if (!v.is_number_integer() || v.get<int64_t>() < INT_MIN || v.get<int64_t>() > INT_MAX)
      return call.responder.reject(webview::invalid_args("code", call.command, webview::invalid_type(v, "i32")));
    code = static_cast<int>(v.get<int64_t>());
  }
  call.responder.resolve(nullptr);
  call.app.exit(code);
}

void relaunch(Process&, webview::Invoke& call) {
  call.responder.resolve(nullptr);
  call.app.restart();
}

constexpr webview::Entry<Process, void> kCommands[] = {
    {"exit", end_process},
    {"restart", relaunch},
};

}  // namespace

webview::Plugin process_plugin() {
  webview::Plugin plugin;
  plugin.name = "process";
  plugin.page_api_script = kProcessPageApi;
  plugin.commands = webview::command_table(std::make_shared<Process>(), kCommands);
  return plugin;
}

}  // namespace plugins
