#pragma once
// Replacing a file whole, so that a reader, a crash or a full disk never meets it half-written.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "platform/common/error.h"

namespace vel {

// Writes `bytes` to a new file beside `path` (same directory, so the rename cannot cross file
// systems), flushes it to disk, renames it over `path` and then flushes the directory, which
// makes the rename itself durable. The directory must exist. On failure the old file is
// untouched, no temporary file is left behind, and the error is the OS error text
// ("No space left on device (os error 28)").
//
// The new file gets `mode` less the umask, or, with ExistingMode::kKeep, the permission bits of
// the file already at `path` when there is one (a user's chmod survives). kReplace is for files
// whose mode is not the user's to widen, such as credentials kept owner-only.
enum class ExistingMode { kKeep, kReplace };
// Flushes the directory that holds `path`, which makes a rename into it survive a crash. A file
// system that cannot flush directories (EINVAL) counts as flushed.
Status sync_parent_directory(const std::filesystem::path& path);

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666,
                         ExistingMode existing = ExistingMode::kKeep);

}  // namespace vel
