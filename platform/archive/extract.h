#pragma once
// Unpacking a gzip-compressed tar archive into a directory, as a stream (the archive is never
// held in memory). Nothing is written outside that directory: absolute names, `..` components
// and paths through symbolic links are refused. Each file gets the read, write and execute
// bits that the archive records (nothing more: no set-id or sticky bits, no owner).
#include <filesystem>

#include "platform/common/error.h"

namespace extract {

// Reads the archive from the open descriptor `archive_fd` into `destination`, an existing
// directory. Fails with the decoder's or the tar reader's text, or with the disk writer's and
// the system's reason when an entry cannot be written exactly (a full disk among them).
vel::Status tar_gz(int archive_fd, const std::filesystem::path& destination);

}  // namespace extract
