#pragma once
// Opening URLs and showing files with the desktop's own programs. Programs are started from an
// argument vector, detached, never through a shell.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/common/error.h"

namespace plugins::opener {

// Opens `url` with `program` (a name looked up on PATH, or a path), or with the desktop's
// default handler, xdg-open, when none is named. Answers once the program has started.
vel::Status open_with(const std::string& target, const std::optional<std::string>& program);

// Shows `path` selected in the file manager through org.freedesktop.FileManager1 on the
// session bus; without that service (or without a session bus) opens the folder that holds it
// with the default handler. The path must exist.
vel::Status reveal_item_in_dir(const std::filesystem::path& path);

}  // namespace plugins::opener
