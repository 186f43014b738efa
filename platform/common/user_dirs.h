#pragma once
// The per-user base directories, after the XDG rules: $XDG_DATA_HOME (or $XDG_CACHE_HOME) when
// it holds an absolute path, else .local/share (or .cache) under the home directory, which is
// $HOME when set and not empty, else the password database's entry for the real user.
#include <filesystem>
#include <optional>

namespace vel {

std::optional<std::filesystem::path> home_dir();
std::optional<std::filesystem::path> user_data_dir();
std::optional<std::filesystem::path> user_cache_dir();

}  // namespace vel
