#pragma once
// Key pairs and signatures made by Debian's minisign at test time, and small file helpers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process/process.h"

namespace updater_test {

namespace fs = std::filesystem;

inline fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "velmot-updater-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  return pattern;
}

struct TempDir {
  fs::path path = make_temp_dir();
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline process::Output minisign(const std::vector<std::string>& args) {
  auto out = process::run({.program = "/usr/bin/minisign", .args = args, .input = std::string()});
  if (!out || out->exit_code != 0)
    throw std::runtime_error("minisign failed: " + (out ? out->err : out.error().message));
  return *out;
}

// A key pair without a password; `configured` is the form the application is given: the
// base64 of the whole public-key file.
struct Keys {
  TempDir dir;
  std::string configured;
  Keys() {
    minisign({"-G", "-W", "-p", (dir.path / "k.pub").string(), "-s", (dir.path / "k.key").string()});
    const std::string pub = read_file(dir.path / "k.pub");
    auto b64 = process::run({.program = "/usr/bin/base64", .args = {"-w0"}, .input = pub});
    configured = b64->out;
  }
  // The .minisig text for `file`, with that trusted comment; prehashed unless `legacy`.
  std::string sign(const fs::path& file, const std::string& trusted_comment, bool legacy = false) const {
    const fs::path sig = dir.path / "out.minisig";
    std::vector<std::string> args = {"-S", "-s", (dir.path / "k.key").string(), "-m", file.string(),
                                     "-x", sig.string(), "-t", trusted_comment};
    if (legacy) args.push_back("-l");
    minisign(args);
    return read_file(sig);
  }
};

// The release file's name on this platform.
constexpr const char* kName = "velmot-desktop-linux-x86_64";

}  // namespace updater_test
