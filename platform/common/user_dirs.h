#pragma once
// The per-user base directories, after the XDG rules: $XDG_DATA_HOME (or $XDG_CACHE_HOME) when
// it holds an absolute path, else .local/share (or .cache) under the home directory, which is
// $HOME when set and not empty, else the password database's entry for the real user.
#include <filesystem>
#include <optional>

#include "platform/common/error.h"

namespace vel {

std::optional<std::filesystem::path> home_dir();
std::optional<std::filesystem::path> user_data_dir();
std::optional<std::filesystem::path> user_cache_dir();

// Makes `dir` (and any missing parents, with the usual modes) a folder only its owner can enter:
// made 0700, or narrowed to that when it exists with a wider mode. Refuses a symbolic link
// and a folder that belongs to someone else.
Status make_private_dir(const std::filesystem::path& dir);

}  // namespace vel
