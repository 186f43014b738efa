// Writes what the asset table serves for the two local pages' requests into a directory, with
// their content types, for the splash page test in a real web view.
//   dump_assets OUTDIR
#include <cstdio>
#include <fstream>
#include <string>

#include "app-config/app_context.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto context = app_config::build_app_context();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().message.c_str());
    return 1;
  }
  std::ofstream types(std::string(argv[1]) + "/types.txt");
  for (const char* key : {"splashscreen.html", "icon.png"}) {
    auto asset = context->assets->serve(std::string("/") + key);
    if (!asset) {
      std::fprintf(stderr, "not served: %s\n", key);
      return 1;
    }
    std::ofstream(std::string(argv[1]) + "/" + key, std::ios::binary) << asset->bytes;
    types << key << ' ' << asset->mime_type << '\n';
  }
  return types.flush() ? 0 : 1;
}
