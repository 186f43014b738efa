// The start-up scripts every top-level document gets, in order: the bridge transport (with the
// window's labels) and the page API in one scope, then the plug-ins' page APIs in the context's
// order; besides them, the script of the framework's own world, which checks deliveries.
#include "platform/json/json.h"
#include "platform/webview/core.h"

namespace webview::detail {

extern const char* const internals_js;  // generated from js/internals.js
extern const char* const page_api_js;   // generated from js/page_api.js
extern const char* const delivery_world_js;  // generated from js/delivery_world.js

std::vector<std::string> page_api_scripts(const AppCore& core, const std::string& window_label) {
  std::string internals = internals_js;
  const std::string metadata = json::write_compact({{"windowLabel", window_label}, {"webviewLabel", window_label}});
  const std::string marker = "__METADATA__";
  if (auto at = internals.find(marker); at != std::string::npos) internals.replace(at, marker.size(), metadata);

  // One block: the page API takes the transport's object from this scope, not from the window.
  std::vector<std::string> scripts{"{\n" + internals + "\n" + page_api_js + "\n}"};
  for (auto& name : core.context.page_api_plugins)
    for (auto& plugin : core.plugins)
      if (plugin.name == name && !plugin.page_api_script.empty()) scripts.push_back(plugin.page_api_script);
  return scripts;
}

const char* delivery_world_script() { return delivery_world_js; }

}  // namespace webview::detail
