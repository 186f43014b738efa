// Images kept as RGBA pixels, made from encoded bytes or a file (whatever gdk-pixbuf reads: PNG,
// JPEG, ...) or from raw pixels with a size.
#include <fmt/format.h>

#include <climits>

#include "platform/common/c_text.h"
#include "platform/webview/args.h"
#include "platform/webview/image.h"

namespace webview::detail {
namespace {

using nlohmann::json;

vel::Result<Image> from_pixbuf(GdkPixbuf* pixbuf) {
  if (!pixbuf) return vel::fail("the image could not be decoded");
  gobj::Pixbuf rgba = gobj::adopt(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  if (!rgba) return vel::fail("the image could not be converted to RGBA");
  Image image;
  image.width = static_cast<uint32_t>(gdk_pixbuf_get_width(rgba.get()));
  image.height = static_cast<uint32_t>(gdk_pixbuf_get_height(rgba.get()));
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
  image.rgba.reserve(size_t(image.width) * image.height * 4);
  for (uint32_t row = 0; row < image.height; ++row) {
    const guint8* line = pixels + size_t(row) * stride;
    image.rgba.insert(image.rgba.end(), line, line + size_t(image.width) * 4);
  }
  return image;
}

}  // namespace

vel::Result<Image> decode_image(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return vel::fail("the image has no bytes");
  auto loader = gobj::adopt(gdk_pixbuf_loader_new());
  gobj::Error error;
  if (!gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), error.out()) ||
      !gdk_pixbuf_loader_close(loader.get(), error.out())) {
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return vel::fail(fmt::format("the image could not be decoded: {}", error.message()));
  }
  return from_pixbuf(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

vel::Result<Image> load_image(const std::string& path) {
  if (auto text = vel::c_text(path, "an image path"); !text) return std::unexpected(text.error());
  gobj::Error error;
  auto pixbuf = gobj::adopt(gdk_pixbuf_new_from_file(path.c_str(), error.out()));
  if (!pixbuf) return vel::fail(fmt::format("cannot read the image {}: {}", path, error.message()));
  return from_pixbuf(pixbuf.get());
}

std::optional<uint64_t> rgba_size(uint64_t width, uint64_t height) {
  constexpr uint64_t max_side = INT_MAX / 4;
  if (width == 0 || height == 0 || width > max_side || height > max_side) return std::nullopt;
  return width * height * 4;  // below 2^62
}

vel::Result<Image> image_from_pixels(std::vector<uint8_t> rgba, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return vel::fail("an image needs a width and a height of at least 1");
  const auto size = rgba_size(width, height);
  if (!size) return vel::fail(fmt::format("an image of {}x{} is too large: a side holds at most {} pixels", width, height, INT_MAX / 4));
  if (rgba.size() != *size)
    return vel::fail(fmt::format("{} bytes of RGBA do not make an image of {}x{} (that takes {})", rgba.size(), width,
                                 height, *size));
  return Image{width, height, std::move(rgba)};
}

gobj::Pixbuf to_pixbuf(const Image& image) {
  // Every Image is made through the checks above; anything else shows nothing.
  if (rgba_size(image.width, image.height) != image.rgba.size()) return gobj::Pixbuf();
  gobj::Bytes bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
  return gobj::adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                               int(image.height), int(image.width) * 4));
}

vel::Result<Image> pixels_arg(const Invoke& call) {
  auto rgba = take_bytes(call, "rgba");
  if (!rgba) return std::unexpected(rgba.error());
  auto width = take_u32(call, "width");
  if (!width) return std::unexpected(width.error());
  auto height = take_u32(call, "height");
  if (!height) return std::unexpected(height.error());
  return image_from_pixels(std::move(*rgba), *width, *height);
}

vel::Result<Image> image_arg(AppCore& core, const Invoke& call, const json& value) {
  if (value.is_number()) {
    auto rid = resource_id(value);
    if (!rid) return std::unexpected(rid.error());
    auto held = core.resource<ImageResource>(*rid, call.webview_label, "an image");
    if (!held) return std::unexpected(held.error());
    return (*held)->image;
  }
  if (value.is_string()) return load_image(value.get<std::string>());
  if (value.is_array()) {
    std::vector<uint8_t> bytes;
    for (auto& b : value) {
      if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) return vel::fail("image bytes are numbers from 0 to 255");
      bytes.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
    }
    return decode_image(bytes);
  }
  if (value.is_object() && value.contains("rgba") && value.contains("width") && value.contains("height")) {
    Invoke inner = call;
    inner.payload = value;
    return pixels_arg(inner);
  }
  return vel::fail("an image is a resource id, a file path, encoded bytes or {rgba, width, height}");
}

}  // namespace webview::detail
