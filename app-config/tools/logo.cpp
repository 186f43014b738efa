#include "app-config/tools/logo.h"

#include <cmath>
#include <fstream>

namespace logo {

namespace {
using Cairo = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;
}

// A rounded square in deep indigo, lit a little from the top left, with a white "V" chevron.
// Corners are rounded by more than a pixel at 32x32, so the corner pixels stay fully clear.
Surface draw(int size) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size), cairo_surface_destroy);
  Cairo cr(cairo_create(surface.get()), cairo_destroy);
  const double s = size;
  const double r = 0.22 * s;

  cairo_new_sub_path(cr.get());
  cairo_arc(cr.get(), s - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr.get(), s - r, s - r, r, 0, M_PI / 2);
  cairo_arc(cr.get(), r, s - r, r, M_PI / 2, M_PI);
  cairo_arc(cr.get(), r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr.get());
  cairo_pattern_t* fill = cairo_pattern_create_linear(0, 0, s, s);
  cairo_pattern_add_color_stop_rgb(fill, 0, 0x4f / 255.0, 0x46 / 255.0, 0xe5 / 255.0);
  cairo_pattern_add_color_stop_rgb(fill, 1, 0x31 / 255.0, 0x2e / 255.0, 0x81 / 255.0);
  cairo_set_source(cr.get(), fill);
  cairo_fill(cr.get());
  cairo_pattern_destroy(fill);

  cairo_move_to(cr.get(), 0.29 * s, 0.31 * s);
  cairo_line_to(cr.get(), 0.50 * s, 0.71 * s);
  cairo_line_to(cr.get(), 0.71 * s, 0.31 * s);
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_set_line_width(cr.get(), 0.13 * s);
  cairo_set_line_cap(cr.get(), CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr.get(), CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr.get());

  cairo_surface_flush(surface.get());
  return surface;
}

std::string png(cairo_surface_t* surface) {
  std::string out;
  auto append = [](void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  };
  if (cairo_surface_write_to_png_stream(surface, append, &out) != CAIRO_STATUS_SUCCESS) return {};
  return out;
}

std::vector<uint8_t> rgba(cairo_surface_t* surface) {
  const int w = cairo_image_surface_get_width(surface);
  const int h = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      const uint32_t p = row[x];
      const uint32_t a = p >> 24;
      auto channel = [&](int shift) -> uint8_t {
        const uint32_t c = (p >> shift) & 0xff;
        return a == 0 ? 0 : static_cast<uint8_t>((c * 255 + a / 2) / a);
      };
      out.push_back(channel(16));
      out.push_back(channel(8));
      out.push_back(channel(0));
      out.push_back(static_cast<uint8_t>(a));
    }
  }
  return out;
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace logo
