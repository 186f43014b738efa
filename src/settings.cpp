#include "src/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/common/atomic_file.h"
#include "platform/common/utf8.h"
#include "platform/process/process.h"

namespace settings {
namespace fs = std::filesystem;

namespace {

// The whole file, or nothing when any step of reading it fails.
std::optional<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return bytes;
}

// mkdir -p, each new directory with 0777 less the umask. A directory that already exists is
// fine; anything else in its place fails with that error ("File exists (os error 17)").
vel::Status create_dir_all(const fs::path& dir) {
  if (dir.empty()) return vel::ok();
  if (::mkdir(dir.c_str(), 0777) == 0) return vel::ok();
  int error = errno;
  if (error == ENOENT && dir.has_relative_path() && dir.parent_path() != dir) {
    if (auto parent = create_dir_all(dir.parent_path()); !parent) return parent;
    if (::mkdir(dir.c_str(), 0777) == 0) return vel::ok();
    error = errno;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return vel::ok();
  return vel::fail_errno(error);
}

}  // namespace

vel::Result<fs::path> settings_path(const DataDir& app_data_dir) {
  if (!app_data_dir) return vel::fail(kNoAppDataDir);
  return *app_data_dir / kFileName;
}

json::Value read_settings(const DataDir& app_data_dir) {
  auto path = settings_path(app_data_dir);
  if (!path) return json::Value::object();
  auto text = read_file(*path);
  if (!text) return json::Value::object();
  auto document = json::parse(*text);
  if (!document) return json::Value::object();
  return std::move(*document);
}

vel::Status write_setting(const DataDir& app_data_dir, const std::string& key, json::Value value) {
  auto path = settings_path(app_data_dir);
  if (!path) return std::unexpected(path.error());
  json::Value document = read_settings(app_data_dir);
  if (!document.is_object()) document = json::Value::object();
  document[key] = std::move(value);
  if (auto made = create_dir_all(path->parent_path()); !made) return made;
  // Replaced whole: a reader, a crash or a full disk never meets a half-written file.
  return vel::write_file_atomic(*path, json::write_pretty(document));
}

std::optional<std::string> get_wsl_distro(const DataDir& app_data_dir) {
  json::Value document = read_settings(app_data_dir);
  if (!document.is_object()) return std::nullopt;
  auto found = document.find(kWslDistro);
  if (found == document.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

vel::Status set_wsl_distro(const DataDir& app_data_dir, const std::string& distro) {
  return write_setting(app_data_dir, kWslDistro, json::Value(distro));
}

bool get_staging_mode(const DataDir& app_data_dir) {
  json::Value document = read_settings(app_data_dir);
  if (!document.is_object()) return false;
  auto found = document.find(kStagingMode);
  return found != document.end() && found->is_boolean() && found->get<bool>();
}

vel::Status set_staging_mode(const DataDir& app_data_dir, bool enabled) {
  return write_setting(app_data_dir, kStagingMode, json::Value(enabled));
}

std::optional<std::string> get_velmot_version(const fs::path& tool, std::chrono::milliseconds time_limit) {
  auto ran = process::run({tool, {"--version"}, std::nullopt, time_limit});
  if (!ran || !ran->success()) return std::nullopt;
  return std::string(vel::trim_unicode_whitespace(vel::utf8_lossy(ran->out)));
}

bool is_velmot_installed(const fs::path& tool) {
  struct stat st {};
  return ::stat(tool.c_str(), &st) == 0;
}

}  // namespace settings
