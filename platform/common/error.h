#pragma once
// The one error type of the code base: a message text, which is what a log line or the page shows.
#include <expected>
#include <string>
#include <utility>

namespace vel {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// An empty success for Result<void>-like returns: `return vel::ok();`
using Status = Result<void>;
inline Status ok() { return {}; }

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

// The system's description of an operating-system error followed by its number,
// as in "Connection refused (os error 111)".
std::string os_error_text(int errnum);

// os_error_text(errno) as a failure.
std::unexpected<Error> fail_errno(int errnum);

}  // namespace vel
