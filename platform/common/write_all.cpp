#include "platform/common/write_all.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vel {

Status write_all(int fd, std::string_view bytes, Descriptor kind) {
  while (!bytes.empty()) {
    const ssize_t n = kind == Descriptor::socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                                 : ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno(errno);
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

}  // namespace vel
