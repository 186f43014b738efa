#pragma once
// Writing a whole buffer to a blocking descriptor.
#include <string_view>

#include "platform/common/error.h"

namespace vel {

// A socket is written with send(MSG_NOSIGNAL): a peer that has gone is an EPIPE error, not a
// SIGPIPE that would end the whole process.
enum class Descriptor { any, socket };

// Writes all of `bytes`, retrying on EINTR. A write that takes nothing is an error ("failed to
// write whole buffer") rather than a reason to try again for ever; other errors carry the
// system's text. Meant for blocking descriptors: EAGAIN is an error like any other.
Status write_all(int fd, std::string_view bytes, Descriptor kind = Descriptor::any);

}  // namespace vel
