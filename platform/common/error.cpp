#include "platform/common/error.h"

#include <fmt/format.h>

#include <cstring>

namespace vel {

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not point into buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errnum);
}

std::unexpected<Error> fail_errno(int errnum) { return fail(os_error_text(errnum)); }

}  // namespace vel
