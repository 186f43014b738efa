#pragma once
// The embedded asset table: Brotli-compressed files under their keys ("/splashscreen.html"),
// unpacked anew on every request.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app-config/packed_assets.h"
#include "platform/webview/context.h"

namespace app_config {

class AssetTable final : public webview::AssetTable {
 public:
  explicit AssetTable(std::span<const PackedAsset> entries) : entries_(entries.begin(), entries.end()) {}

  // The unpacked bytes of `key`; nothing when the key is absent or its stream does not decode.
  std::optional<std::string> lookup(std::string_view key) const;

  // A request path, one trailing "/" dropped and percent-escapes decoded, is looked up as itself,
  // then with ".html", then with "/index.html", then as "/index.html".
  std::optional<webview::Asset> serve(std::string_view request_path) const override;

 private:
  std::vector<PackedAsset> entries_;
};

// Percent-decodes a request path; the decoded bytes are read as UTF-8, invalid sequences replaced.
std::string decode_request_path(std::string_view path);

// "text/html", "image/png", ... from the key's extension, else from the first bytes.
std::string content_type(std::string_view key, std::string_view bytes);

}  // namespace app_config
