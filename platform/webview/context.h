#pragma once
// What an application hands to the framework when it runs: identity, plug-in settings,
// the default window icon, the order of the page API scripts, the local asset table and the authority that
// decides every page call. Built once, read-only afterwards.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace acl {
class Authority;  // platform/acl/acl.h: grants and scopes
}

namespace webview {

struct PackageInfo {
  std::string name;         // product name, answered by plugin:app|name
  std::string version;      // semantic version text, answered by plugin:app|version
  std::string description;
  std::string package_name;
};

// A raw image: width * height pixels, 4 bytes each (R, G, B, A), rows top to bottom.
struct Icon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// One answer of the local-content scheme.
struct Asset {
  std::string bytes;
  std::string mime_type;
};

// The application's embedded files, served under the framework's own local-content scheme.
class AssetTable {
 public:
  virtual ~AssetTable() = default;
  // Resolves a request path (as the page asked for it, e.g. "/splashscreen.html/") to a file,
  // applying the application's fallbacks; nothing when no file answers.
  virtual std::optional<Asset> serve(std::string_view request_path) const = 0;
};

struct Context {
  std::string identifier;                  // bundle id: names the per-user data and cache directories
  PackageInfo package;
  nlohmann::json plugin_config = nlohmann::json::object();  // plug-in name -> its settings
  Icon default_window_icon;                // for every window built without an icon of its own
  // The plug-ins whose page APIs are attached to __DESKTOP__, in this order, behind the
  // framework's own page API, in every page's top frame. A name with no registered plug-in
  // attaches nothing.
  std::vector<std::string> page_api_plugins;
  std::shared_ptr<const AssetTable> assets;
  std::shared_ptr<const acl::Authority> authority;
  // The labels of the application's own windows: no page may create a window by one of them.
  std::vector<std::string> reserved_window_labels;
};

}  // namespace webview
