// The start-up scripts every top-level document gets, in order: the bridge transport (with the
// window's labels), the page API, then the plug-ins' page APIs in the context's order.
#include "platform/json/json.h"
#include "platform/webview/core.h"

namespace webview::detail {

extern const char* const internals_js;  // generated from js/internals.js
extern const char* const page_api_js;   // generated from js/page_api.js

std::vector<std::string> page_api_scripts(const AppCore& core, const std::string& window_label) {
  std::string internals = internals_js;
  const std::string metadata = json::write_compact({{"windowLabel", window_label}, {"webviewLabel", window_label}});
  const std::string marker = "__METADATA__";
  if (auto at = internals.find(marker); at != std::string::npos) internals.replace(at, marker.size(), metadata);

  std::vector<std::string> scripts{std::move(internals), page_api_js};
  for (auto& name : core.context.page_api_plugins)
    for (auto& plugin : core.plugins)
      if (plugin.name == name && !plugin.page_api_script.empty()) scripts.push_back(plugin.page_api_script);
  return scripts;
}

}  // namespace webview::detail
