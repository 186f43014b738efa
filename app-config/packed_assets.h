#pragma once
// The files packed into the executable at build time (the generated packed_assets.cpp).
#include <span>
#include <string_view>

namespace app_config {

struct PackedAsset {
  std::string_view key;     // "/icon.png"
  std::string_view brotli;  // the file, Brotli-compressed
};

std::span<const PackedAsset> packed_assets();
// The default window icon: 32x32 pixels, R, G, B, A bytes, rows top to bottom.
std::string_view packed_window_icon();

}  // namespace app_config
