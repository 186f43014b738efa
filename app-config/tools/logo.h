// The application's logo, drawn with cairo at any size: the one picture behind the splash page's
// image, the default window icon and the desktop icons.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace logo {

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// A size-by-size ARGB32 surface (cairo's premultiplied, native-endian words).
Surface draw(int size);

// The surface as a PNG file's bytes (8 bits per channel RGBA, not interlaced); empty on failure.
std::string png(cairo_surface_t* surface);

// Straight (not premultiplied) RGBA bytes, rows top to bottom.
std::vector<uint8_t> rgba(cairo_surface_t* surface);

// Writes bytes to a file whole; false when it cannot.
bool write_file(const std::string& path, const std::string& bytes);

}  // namespace logo
