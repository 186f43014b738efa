#include "app-config/app_context.h"

#include <fmt/format.h>

#include "app-config/asset_table.h"
#include "app-config/grants.h"
#include "app-config/packed_assets.h"
#include "build-settings/build_settings.h"
#include "platform/acl/acl.h"

namespace app_config {

vel::Result<AppConfig> build_config() {
  AppConfig config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = kIdentifier;

  auto dev_url = url::parse("http://localhost:1420/");
  if (!dev_url) return vel::fail(fmt::format("development URL: {}", dev_url.error().message));
  config.build = {std::move(*dev_url), "../dist"};
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};

  config.plugins = nlohmann::json::object();
  config.plugins["updater"] = {
      {"endpoints", nlohmann::json::array({std::string(build_settings::desktop_manifest_url)})},
      {"pubkey", std::string(build_settings::updater_pubkey)},
  };

  auto version = semver::parse(config.version);
  if (!version) return vel::fail(fmt::format("version {}: {}", config.version, version.error().message));
  config.package = {config.product_name, std::move(*version), std::string(kDescription), std::string(kPackageName)};
  return config;
}

vel::Result<webview::Context> build_app_context() {
  auto config = build_config();
  if (!config) return std::unexpected(config.error());
  auto acl_data = build_authority_data();
  if (!acl_data) return std::unexpected(acl_data.error());
  auto authority = acl::Authority::create(std::move(*acl_data));
  if (!authority) return std::unexpected(authority.error());

  webview::Context context;
  context.identifier = config->identifier;
  context.package = {config->package.name, semver::to_string(config->package.version), config->package.description,
                     config->package.package_name};
  context.plugin_config = config->plugins;
  const std::string_view icon = packed_window_icon();
  if (icon.size() != 32 * 32 * 4) return vel::fail(fmt::format("default window icon: {} bytes", icon.size()));
  context.default_window_icon = {32, 32, std::vector<uint8_t>(icon.begin(), icon.end())};
  context.page_api_plugins = {"http", "opener", "process", "updater", "websocket"};
  context.reserved_window_labels = {"main", "splashscreen"};
  context.assets = std::make_shared<const AssetTable>(packed_assets());
  context.authority = std::move(*authority);
  return context;
}

}  // namespace app_config
