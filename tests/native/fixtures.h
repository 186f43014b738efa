#pragma once
// Small helpers shared by the native-command tests: a temporary directory and file access.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace fixtures {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "native-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stand-in for the installed tool: a shell script with the given body.
inline fs::path write_tool(const fs::path& dir, const std::string& body) {
  fs::path tool = dir / "velmot";
  write_file(tool, "#!/bin/sh\n" + body + "\n");
  fs::permissions(tool, fs::perms::owner_all);
  return tool;
}

inline bool running_as_root() { return ::geteuid() == 0; }

// Runs `f` with the file-size limit at `bytes`, a stand-in for a full disk: a write past it
// fails with "File too large" (SIGXFSZ ignored meanwhile, so it does not end the process).
template <class F>
auto with_file_size_limit(rlim_t bytes, F&& f) {
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto result = f();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  return result;
}

}  // namespace fixtures
