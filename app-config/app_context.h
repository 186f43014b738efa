#pragma once
// The fixed application context handed to the web-view framework at start: identity, plug-in
// configuration, package information, default window icon, page API list, assets and grants.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "platform/common/error.h"
#include "platform/semver/semver.h"
#include "platform/url/url.h"
#include "platform/webview/context.h"

namespace app_config {

inline constexpr std::string_view kProductName = "VelmotApp";
inline constexpr std::string_view kVersion = "0.7.0";
inline constexpr std::string_view kIdentifier = "com.dranvik.velmot-desktop";
inline constexpr std::string_view kDescription = "AI-powered desktop app for managing and automating system setup";
inline constexpr std::string_view kPackageName = "velmot-desktop";

// The whole configuration record, packaging included (which only package builds read).
struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  struct Build {
    url::Url dev_url;          // parsed, never used: local pages always come from the asset table
    std::string frontend_dist;  // the directory whose files became the asset table
  } build;
  struct Bundle {
    std::vector<std::string> icons;
  } bundle;
  nlohmann::json plugins;  // plug-in name -> section
  struct Package {
    std::string name;
    semver::Version version;
    std::string description;
    std::string package_name;
  } package;
};

vel::Result<AppConfig> build_config();

// Builds the context once at start-up; it has no branch that depends on the environment. A
// failure is fatal to the start.
vel::Result<webview::Context> build_app_context();

}  // namespace app_config
