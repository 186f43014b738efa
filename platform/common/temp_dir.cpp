#include "platform/common/temp_dir.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vel {

std::string new_uuid_v4() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // getrandom cannot fail on a supported kernel once the pool is ready; never hand out a
      // predictable id if it somehow does.
      std::perror("getrandom");
      std::abort();
    }
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

std::filesystem::path system_temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir ? std::filesystem::path(tmpdir) : std::filesystem::path("/tmp");
}

Result<std::filesystem::path> make_temp_dir(std::string_view prefix, const std::filesystem::path& base) {
  const std::filesystem::path dir = (base.empty() ? system_temp_dir() : base) / (std::string(prefix) + new_uuid_v4());
  if (dir.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return fail(os_error_text(ec.value()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0) return fail_errno(errno);
  return dir;
}

}  // namespace vel
