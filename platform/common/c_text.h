#pragma once
// Texts handed to the system as C strings (paths, program names): one with a NUL inside would
// be read only up to it, so that something else than what was checked is opened.
#include <string>
#include <string_view>

#include "platform/common/error.h"

namespace vel {

// Fails with "{what} must not hold a NUL character".
inline Status c_text(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) return fail(std::string(what) + " must not hold a NUL character");
  return ok();
}

}  // namespace vel
