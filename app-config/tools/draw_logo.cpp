// Draws the application's logo, one picture at two sizes: a 128x128 RGBA PNG for the splash
// page and a 32x32 raw RGBA image (4,096 bytes) for the default window icon.
//   draw_logo OUT.png OUT.rgba
#include <cstdio>
#include <string>

#include "app-config/tools/logo.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: draw_logo OUT.png OUT.rgba\n");
    return 2;
  }
  const std::string big = logo::png(logo::draw(128).get());
  if (big.empty() || !logo::write_file(argv[1], big)) {
    std::fprintf(stderr, "draw_logo: cannot write %s\n", argv[1]);
    return 1;
  }
  const std::vector<uint8_t> raw = logo::rgba(logo::draw(32).get());
  if (!logo::write_file(argv[2], std::string(raw.begin(), raw.end()))) {
    std::fprintf(stderr, "draw_logo: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
