// Memory of one installation: a large release archive (random bytes, so it does not compress)
// from a local HTTPS host, installed into a scratch prefix by the stand-in for sudo. Prints the
// growth of this process's peak resident set during the installation, and the same for the
// bare download into /dev/null as the streaming floor.
//
//   install_bench [MiB]     (default 200)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/download/download.h"
#include "platform/process/process.h"
#include "src/commands/install.h"
#include "tests/fixtures/https_host.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kFixtures = std::string(VELMOT_SOURCE_DIR) + "/tests/fixtures";

long status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

// Resets the peak to the current resident set; answers the resident set now.
long reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS");
}

struct Measure {
  long growth_kib;
  double seconds;
};

template <class F>
Measure measure(F work) {
  const long before = reset_peak();
  const auto start = std::chrono::steady_clock::now();
  work();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {status_kib("VmHWM") - before, seconds};
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 200;
  std::string t = (fs::temp_directory_path() / "install-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(t.data());
  fs::create_directories(dir / "tmp");

  const json entries = json::array({
      {{"name", "velmot/bin/velmot"}, {"mode", 0755}, {"data", "#!/bin/sh\necho velmot 1.0.0\n"}},
      {{"name", "velmot/lib/payload.bin"}, {"random", mib << 20}},
  });
  std::ofstream(dir / "entries.json") << entries.dump();
  const fs::path archive = dir / "velmot.tar.gz";
  auto made = process::run({.program = "/usr/bin/python3",
                            .args = {kFixtures + "/make_archive.py", archive.string(), (dir / "entries.json").string()}});
  if (!made || !made->success()) {
    std::fprintf(stderr, "could not make the archive\n");
    return 1;
  }
  test_host::HttpsHost host(dir / "routes.json");
  host.set_routes({{"/channels/stable/velmot-linux-x64.tar.gz", {{"file", archive.string()}}},
                   {"/plain", {{"file", archive.string()}}}});

  // Warm up libcurl and OpenSSL, so that neither measure pays for their first use.
  (void)download::get({host.url("/missing"), test_host::cert_file()}, {});

  const Measure floor = measure([&] {
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    (void)download::get({host.url("/plain"), test_host::cert_file()},
                        {.on_head = {}, .on_chunk = [&](std::string_view c) -> vel::Status {
                           (void)!::write(null_fd, c.data(), c.size());
                           return vel::ok();
                         }});
    ::close(null_fd);
  });

  // The measure itself: 32 MiB touched and freed should read as about 32 MiB.
  const Measure calibration = measure([] {
    std::vector<char> block(32 << 20);
    for (size_t i = 0; i < block.size(); i += 4096) block[i] = 1;
    asm volatile("" : : "r"(block.data()) : "memory");
  });

  size_t events = 0;
  vel::Status result = vel::ok();
  const Measure install = measure([&] {
    commands::install::Procedure p{
        .release_host = host.origin(),
        .extra_ca_file = test_host::cert_file(),
        .prefix = dir / "prefix",
        .temp_dir = dir / "tmp",
        .sudo = kFixtures + "/fake-sudo",
        .emit = [&](const std::string&, const json&) { ++events; },
    };
    ::setenv("FAKE_SUDO_STDIN", (dir / "sudo-stdin").c_str(), 1);
    result = commands::install::install_velmot_from_channel(p, "right horse", "stable");
  });

  std::printf("archive: %.1f MiB compressed, %ld MiB unpacked\n", fs::file_size(archive) / 1048576.0, mib);
  std::printf("installation: %s, %zu events, %.2f s\n", result ? "succeeded" : result.error().message.c_str(), events,
              install.seconds);
  std::printf("peak RSS growth, installation: %.2f MiB (target < 16 MiB: %.2f of it)\n", install.growth_kib / 1024.0,
              install.growth_kib / 1024.0 / 16.0);
  std::printf("peak RSS growth, download to /dev/null: %.2f MiB (%.2f s)\n", floor.growth_kib / 1024.0, floor.seconds);
  std::printf("calibration: 32 MiB touched reads as %.2f MiB\n", calibration.growth_kib / 1024.0);
  std::printf("ratio installation / download: %.2f\n",
              floor.growth_kib > 0 ? static_cast<double>(install.growth_kib) / floor.growth_kib : 0.0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return result ? 0 : 1;
}
