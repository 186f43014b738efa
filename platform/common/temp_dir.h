#pragma once
// New private folders under the system's temporary directory, and the random ids they are
// named with.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/common/error.h"

namespace vel {

// A random version-4 UUID, lower-case and hyphenated (36 characters), from the kernel's
// random source.
std::string new_uuid_v4();

// The system's temporary directory: $TMPDIR, else "/tmp".
std::filesystem::path system_temp_dir();

// Makes `{base}/{prefix}{uuid}` (base: the system's temporary directory when empty), with any
// missing parent, for its owner alone (0700). The folder is always a new one, never one that
// someone else made first under that name. Fails with the OS error text.
Result<std::filesystem::path> make_temp_dir(std::string_view prefix, const std::filesystem::path& base = {});

}  // namespace vel
