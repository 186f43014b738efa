#pragma once
// Assembling and running an application: plug-ins, the start-up hook, the menu handler and
// the application's own command table, then the event loop on the calling thread.
#include <functional>
#include <string>
#include <vector>

#include "platform/common/error.h"
#include "platform/webview/app_handle.h"
#include "platform/webview/command.h"
#include "platform/webview/context.h"
#include "platform/webview/menu.h"
#include "platform/webview/window.h"

namespace webview {

// The framework's own version, answered by plugin:app|framework_version.
inline constexpr const char* framework_version = "0.7.0";

using SetupHook = std::function<vel::Status(const AppHandle& app)>;
using MenuHandler = std::function<void(const AppHandle& app, const MenuEvent& event)>;

class Builder {
 public:
  // Plug-ins start in registration order; "plugin:NAME|cmd" reaches the plug-in named NAME.
  Builder& plugin(Plugin plugin);
  // Called once on the UI thread when the event loop has started; an error stops the
  // application (run answers "setup hook failed: {}").
  Builder& setup(SetupHook hook);
  Builder& on_menu_event(MenuHandler handler);
  // The application's own commands: every admitted call whose name has no "plugin:" prefix.
  Builder& invoke_handler(CommandTable table);
  // Trusts one more certificate (a PEM file) for `host`, in every web view. For test builds
  // that serve their pages from loopback with a certificate of their own.
  Builder& trust_certificate(std::string pem_path, std::string host);

  // Creates the native application, starts the plug-ins, enters the event loop on the calling
  // thread (which becomes the UI thread) and calls the start-up hook. Returns when the loop
  // ends with status 0; an exit with another status ends the process with it. Once per process.
  vel::Status run(Context context);

 private:
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  MenuHandler menu_handler_;
  CommandTable invoke_handler_;
  std::vector<std::pair<std::string, std::string>> trusted_;
};

}  // namespace webview
