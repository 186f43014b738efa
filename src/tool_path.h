#pragma once
// Where the installer puts the `velmot` tool, and so where the version query, the local server
// and the beta update find it: `{prefix}/lib/velmot`, and the link `{prefix}/bin/velmot` (the
// Tool path) in a folder that the terminal's search path always holds.
#include <filesystem>

namespace tool_path {

inline const std::filesystem::path kPrefix = "/usr/local";

inline std::filesystem::path install_dir(const std::filesystem::path& prefix = kPrefix) {
  return prefix / "lib" / "velmot";
}
inline std::filesystem::path bin_dir(const std::filesystem::path& prefix = kPrefix) { return prefix / "bin"; }
inline std::filesystem::path link(const std::filesystem::path& prefix = kPrefix) { return bin_dir(prefix) / "velmot"; }

}  // namespace tool_path
