// What the running application binds: the settings through the application handle and the
// application's command table. Kept apart so that the tests of the store and the table need no
// running application.
#include "platform/webview/app_handle.h"
#include "src/commands/install.h"
#include "src/commands/updater.h"
#include "src/lib.h"
#include "src/settings.h"

namespace settings {

DataDir app_data_dir(const webview::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

vel::Result<std::filesystem::path> settings_path(const webview::AppHandle& app) {
  return settings_path(app_data_dir(app));
}

json::Value read_settings(const webview::AppHandle& app) { return read_settings(app_data_dir(app)); }

vel::Status write_setting(const webview::AppHandle& app, const std::string& key, json::Value value) {
  return write_setting(app_data_dir(app), key, std::move(value));
}

}  // namespace settings

namespace native {

// The asynchronous bodies: the tool installer and the self-updater.
bool command_table(webview::Invoke& call) {
  static const webview::CommandTable table = make_command_table({
      .app_data_dir = [](const webview::AppHandle& app) { return settings::app_data_dir(app); },
      .bodies =
          {
              .install_velmot = commands::install::install_velmot,
              .install_velmot_beta = commands::install::install_velmot_beta,
              .update_velmot_beta = [](const webview::AppHandle& app) { return commands::install::update_velmot_beta(app); },
              .check_for_updates = commands::updater::check_for_updates,
          },
  });
  return table(call);
}

}  // namespace native
