// The installer's commands as the running application calls them: events to every web view,
// the build's release host and trusted certificate, the tool at its fixed place.
#include "build-settings/build_settings.h"
#include "platform/webview/app_handle.h"
#include "src/commands/install.h"

namespace commands::install {
namespace {

Emit to_pages(const webview::AppHandle& app) {
  return [app](const std::string& event, const nlohmann::json& payload) { app.emit(event, payload); };
}

}  // namespace

vel::Status install_velmot_from_channel(const webview::AppHandle& app, const std::string& password,
                                        const std::string& channel) {
  Procedure procedure{
      .release_host = std::string(build_settings::tool_release_host),
      .extra_ca_file = std::string(build_settings::extra_trusted_cert),
      .emit = to_pages(app),
  };
  return install_velmot_from_channel(procedure, password, channel);
}

vel::Status install_velmot(const webview::AppHandle& app, const std::string& password) {
  return install_velmot_from_channel(app, password, "stable");
}

vel::Status install_velmot_beta(const webview::AppHandle& app, const std::string& password) {
  return install_velmot_from_channel(app, password, "beta");
}

vel::Status update_velmot_beta(const webview::AppHandle& app) { return update_velmot_beta(tool_path::link(), to_pages(app)); }

}  // namespace commands::install
