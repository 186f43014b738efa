#include <gtest/gtest.h>

#include "app-config/app_context.h"

namespace {

TEST(AppContext, IdentityPackageAndPluginConfiguration) {
  auto context = app_config::build_app_context();
  ASSERT_TRUE(context.has_value()) << context.error().message;
  EXPECT_EQ(context->identifier, "com.dranvik.velmot-desktop");
  EXPECT_EQ(context->package.name, "VelmotApp");
  EXPECT_EQ(context->package.version, "0.7.0");
  EXPECT_EQ(context->package.description, "AI-powered desktop app for managing and automating system setup");
  EXPECT_EQ(context->package.package_name, "velmot-desktop");
  EXPECT_EQ(context->page_api_plugins, (std::vector<std::string>{"http", "opener", "process", "updater", "websocket"}));
  ASSERT_NE(context->assets, nullptr);
  ASSERT_NE(context->authority, nullptr);

  // Exactly one section, with exactly its two members.
  const auto& plugins = context->plugin_config;
  ASSERT_EQ(plugins.size(), 1u);
  const auto& updater = plugins.at("updater");
  ASSERT_EQ(updater.size(), 2u);
  EXPECT_EQ(updater.at("endpoints"), nlohmann::json::array({"https://desktop.velmot.dev/channels/stable/latest.json"}));
  const std::string pubkey = updater.at("pubkey").get<std::string>();
  EXPECT_EQ(pubkey.size(), 152u);
  EXPECT_EQ(pubkey.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);

  const auto& icon = context->default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  EXPECT_EQ(icon.rgba[3], 0) << "top-left pixel must be fully transparent";
  EXPECT_EQ(icon.rgba[(16 * 32 + 4) * 4 + 3], 255) << "the picture fills the middle";
}

TEST(AppContext, ConfigRecordParsesItsTwoValues) {
  auto config = app_config::build_config();
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->build.dev_url.href(), "http://localhost:1420/");
  EXPECT_EQ(config->build.frontend_dist, "../dist");
  EXPECT_EQ(config->package.version.major, 0u);
  EXPECT_EQ(config->package.version.minor, 7u);
  EXPECT_EQ(config->package.version.patch, 0u);
  EXPECT_TRUE(config->package.version.pre.empty());
  EXPECT_TRUE(config->package.version.build.empty());
}

}  // namespace
