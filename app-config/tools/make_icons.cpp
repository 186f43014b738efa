// Writes the desktop icons from the logo: three PNGs and the Windows and macOS icon containers,
// which hold the same PNG data (both formats take PNG entries as they are).
//   make_icons OUT_DIR
// OUT_DIR receives 32x32.png, 128x128.png, 128x128@2x.png (256x256), icon.icns and icon.ico.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app-config/tools/logo.h"

namespace {

void put_le(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void put_be32(std::string& out, uint32_t value) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// ICONDIR, one ICONDIRENTRY per picture, then the PNG data. A side of 256 is written as 0.
std::string ico(const std::vector<std::pair<int, const std::string*>>& pictures) {
  std::string out;
  put_le(out, 0, 2);  // reserved
  put_le(out, 1, 2);  // type: icon
  put_le(out, static_cast<uint32_t>(pictures.size()), 2);
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(pictures.size());
  for (const auto& [side, data] : pictures) {
    put_le(out, side >= 256 ? 0 : side, 1);  // width
    put_le(out, side >= 256 ? 0 : side, 1);  // height
    put_le(out, 0, 1);                       // no palette
    put_le(out, 0, 1);                       // reserved
    put_le(out, 1, 2);                       // colour planes
    put_le(out, 32, 2);                      // bits per pixel
    put_le(out, static_cast<uint32_t>(data->size()), 4);
    put_le(out, offset, 4);
    offset += static_cast<uint32_t>(data->size());
  }
  for (const auto& picture : pictures) out += *picture.second;
  return out;
}

// "icns" with its total length, then one element per picture: four-letter type, the element's
// length including its 8-byte head, the PNG data. All lengths big-endian.
std::string icns(const std::vector<std::pair<const char*, const std::string*>>& elements) {
  std::string body;
  for (const auto& [type, data] : elements) {
    body.append(type, 4);
    put_be32(body, static_cast<uint32_t>(data->size() + 8));
    body += *data;
  }
  std::string out = "icns";
  put_be32(out, static_cast<uint32_t>(body.size() + 8));
  return out + body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icons OUT_DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::map<int, std::string> png;
  for (int side : {32, 128, 256}) {
    png[side] = logo::png(logo::draw(side).get());
    if (png[side].empty()) {
      std::fprintf(stderr, "make_icons: cannot encode the %dx%d picture\n", side, side);
      return 1;
    }
  }
  const std::vector<std::pair<std::string, std::string>> files = {
      {"32x32.png", png[32]},
      {"128x128.png", png[128]},
      {"128x128@2x.png", png[256]},
      // icp5: 32x32, ic07: 128x128, ic08: 256x256, ic13: 128x128 at twice the density.
      {"icon.icns", icns({{"icp5", &png[32]}, {"ic07", &png[128]}, {"ic08", &png[256]}, {"ic13", &png[256]}})},
      {"icon.ico", ico({{32, &png[32]}, {128, &png[128]}, {256, &png[256]}})},
  };
  for (const auto& [name, bytes] : files) {
    const std::string path = dir + "/" + name;
    if (!logo::write_file(path, bytes)) {
      std::fprintf(stderr, "make_icons: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
