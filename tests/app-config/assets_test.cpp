#include <brotli/encode.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "app-config/app_context.h"
#include "app-config/asset_table.h"
#include "app-config/packed_assets.h"

namespace {

std::string brotli(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

const app_config::AssetTable& builtin() {
  static const app_config::AssetTable table(app_config::packed_assets());
  return table;
}

TEST(Assets, LookupFallbacksAndMisses) {
  const std::string splash = *builtin().lookup("/splashscreen.html");
  struct Case {
    std::string_view path;
    bool found;
  } cases[] = {
      {"/splashscreen.html", true},
      {"splashscreen.html", true},
      {"/splashscreen.html/", true},
      {"/splashscreen", true},   // ".html" added
      {"/splashscreen/", true},
      {"/%73plash%73creen.html", true},
      {"/%73PLASH", false},      // decoding keeps letter case
      {"/splashscreen.html//", false},
      {"//splashscreen.html", false},
      {"/", false},  // no index.html
      {"", false},
      {"/index.html", false},
      {"/SplashScreen.html", false},
      {"/splashscreen.htm", false},
      {"/splashscreen.html?x=1", false},  // the query is not part of the path
      {"/%", false},
      {"/icon%2", false},
  };
  for (const auto& c : cases) {
    auto asset = builtin().serve(c.path);
    ASSERT_EQ(asset.has_value(), c.found) << c.path;
    if (c.found) {
      EXPECT_EQ(asset->bytes, splash);
      EXPECT_EQ(asset->mime_type, "text/html");
    }
  }
  auto icon = builtin().serve("/icon.png");
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->mime_type, "image/png");
  EXPECT_EQ(builtin().serve("/icon.png")->bytes, icon->bytes);
}

TEST(Assets, FixtureTableDirectoryIndexEscapesAndBrokenStreams) {
  const std::string page = "<p>docs</p>", home = "<p>home</p>", good = brotli(page), index = brotli(home);
  std::string truncated = good.substr(0, good.size() - 1);
  std::string trailing = good + "x";
  const std::string unicode = brotli("é");
  const std::string lossy = brotli("bad");
  const app_config::PackedAsset entries[] = {
      {"/docs/index.html", good}, {"/index.html", index},      {"/broken", truncated},
      {"/junk", trailing},        {"/caf\xc3\xa9", unicode}, {"/x\xef\xbf\xbd", lossy},
  };
  const app_config::AssetTable table(entries);
  EXPECT_EQ(table.serve("/docs")->bytes, page);  // path + "/index.html"
  EXPECT_EQ(table.serve("/docs/")->bytes, page);
  EXPECT_EQ(table.serve("/")->bytes, home);      // empty path -> index.html
  EXPECT_EQ(table.serve("/nothing/here")->bytes, home);  // the last fallback
  EXPECT_EQ(table.lookup("/broken"), std::nullopt);
  EXPECT_EQ(table.lookup("/junk"), std::nullopt);
  EXPECT_EQ(table.serve("/broken")->bytes, home);  // a stream that fails counts as absent
  EXPECT_EQ(table.serve("/caf%C3%A9")->bytes, "é");
  EXPECT_EQ(table.serve("/x%ff")->bytes, "bad");  // invalid UTF-8 decodes to U+FFFD
  EXPECT_EQ(table.serve("/docs/index.html")->mime_type, "text/html");
}

TEST(Assets, ContentTypes) {
  EXPECT_EQ(app_config::content_type("/a.html", ""), "text/html");
  EXPECT_EQ(app_config::content_type("/a.PNG", ""), "image/png");
  EXPECT_EQ(app_config::content_type("/a.css", ""), "text/css");
  EXPECT_EQ(app_config::content_type("/noext", "\x89PNG\r\n\x1a\n...."), "image/png");
  EXPECT_EQ(app_config::content_type("/noext", "  <html>"), "text/html");
  EXPECT_EQ(app_config::content_type("/noext", "\x01\x02"), "application/octet-stream");
  EXPECT_EQ(app_config::content_type("/dir.d/noext", "\x01"), "application/octet-stream");
}

uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

TEST(Assets, LogoIsA128PixelRgbaPngOfTheWindowIconPicture) {
  const std::string png = *builtin().lookup("/icon.png");
  ASSERT_GT(png.size(), 33u);
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  ASSERT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(png, 16), 128u);
  EXPECT_EQ(be32(png, 20), 128u);
  EXPECT_EQ(uint8_t(png[24]), 8) << "bit depth";
  EXPECT_EQ(uint8_t(png[25]), 6) << "colour type RGBA";
  EXPECT_EQ(uint8_t(png[28]), 0) << "not interlaced";

  // Decode it and compare it, averaged over 4x4 blocks, with the 32x32 window icon.
  struct Reader {
    const std::string* data;
    size_t at = 0;
  } reader{&png};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* out, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        if (r->at + length > r->data->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, r->data->data() + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const std::string_view icon = app_config::packed_window_icon();
  ASSERT_EQ(icon.size(), 4096u);
  // Premultiplied channels, so that colour counts only where the picture covers the pixel.
  double total_diff = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const auto* small = reinterpret_cast<const uint8_t*>(icon.data()) + (y * 32 + x) * 4;
      const double a = small[3];
      const double small_argb[4] = {a, small[0] * a / 255, small[1] * a / 255, small[2] * a / 255};
      for (int channel = 0; channel < 4; ++channel) {
        const int shift = 24 - 8 * channel;
        double block = 0;
        for (int dy = 0; dy < 4; ++dy) {
          const auto* row = reinterpret_cast<const uint32_t*>(data + (4 * y + dy) * stride);
          for (int dx = 0; dx < 4; ++dx) block += ((row[4 * x + dx] >> shift) & 0xff) / 16.0;
        }
        total_diff += std::abs(block - small_argb[channel]);
      }
    }
  }
  cairo_surface_destroy(surface);
  EXPECT_LT(total_diff / 4096, 8.0) << "the two sizes show different shapes";
}

TEST(Assets, SplashPageStructureAndTexts) {
  const std::string html = *builtin().lookup("/splashscreen.html");
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
  EXPECT_EQ(html.find("<script"), std::string::npos);
  const std::string_view in_order[] = {
      "<meta charset=\"UTF-8\">",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
      "<title>Velmot</title>",
      "<style>",
      "user-select: none;",
      "-webkit-user-select: none;",
      ".spinner {",
      "border: 2px solid rgba(0, 0, 0, 0.1);",
      "border-top-color: rgba(0, 0, 0, 0.5);",
      "animation: spin 0.75s linear infinite;",
      "@keyframes spin",
      "transform: rotate(360deg);",
      ".error {\n      display: none;\n      color: #dc2626;",
      "</style>",
      "<div class=\"container\">",
      "<img class=\"logo\" src=\"/icon.png\" alt=\"Velmot\">",
      "<div class=\"spinner\"></div>",
      "<p id=\"load-error\" class=\"error\">Something went wrong. <br>Reminder: an internet connection is "
      "required to load Velmot.</p>",
  };
  size_t at = 0;
  for (auto part : in_order) {
    const size_t found = html.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part;
    at = found + part.size();
  }
}

}  // namespace
