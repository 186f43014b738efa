#pragma once
// Images that pages hand to the framework (for menus, tray icons, or to read back): RGBA
// pixels, decoded and converted through gdk-pixbuf.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview/core.h"

namespace webview::detail {

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4, rows top to bottom
};

struct ImageResource : Resource {
  explicit ImageResource(Image i) : image(std::move(i)) {}
  Image image;
};

// The number of RGBA bytes of a width x height image, or nothing for a side of 0 or beyond
// what GdkPixbuf takes (its row stride, width * 4, is an int).
std::optional<uint64_t> rgba_size(uint64_t width, uint64_t height);

vel::Result<Image> decode_image(const std::vector<uint8_t>& bytes);
vel::Result<Image> load_image(const std::string& path);
vel::Result<Image> image_from_pixels(std::vector<uint8_t> rgba, uint32_t width, uint32_t height);
gobj::Pixbuf to_pixbuf(const Image& image);
// An image of the call's own `rgba`, `width` and `height` arguments.
vel::Result<Image> pixels_arg(const Invoke& call);
// An image argument: a resource id, a file path, encoded bytes, or {rgba, width, height}.
vel::Result<Image> image_arg(AppCore& core, const Invoke& call, const nlohmann::json& value);

}  // namespace webview::detail
