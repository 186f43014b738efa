#include "platform/webview/path.h"

#include <glib.h>

#include <cstdlib>
#include <filesystem>

#include "platform/common/user_dirs.h"

namespace webview::path {

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = is_absolute(path);
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);  // above the start of a relative path: kept
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  if (trailing && out.back() != '/') out += '/';
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (auto& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return normalize(joined);
}

std::string resolve(const std::vector<std::string>& parts) {
  std::string joined;
  for (auto it = parts.rbegin(); it != parts.rend() && !is_absolute(joined); ++it) {
    if (it->empty()) continue;
    joined = joined.empty() ? *it : *it + "/" + joined;
  }
  if (!is_absolute(joined)) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    joined = (ec ? std::string("/") : cwd.string()) + (joined.empty() ? "" : "/" + joined);
  }
  std::string out = normalize(joined);
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

namespace {
std::string_view strip_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}
}  // namespace

std::string basename(std::string_view path, std::string_view ext) {
  path = strip_trailing_slashes(path);
  if (path == "/") return "";
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) name.remove_suffix(ext.size());
  return std::string(name);
}

std::string dirname(std::string_view path) {
  if (path.empty()) return ".";
  path = strip_trailing_slashes(path);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  path = strip_trailing_slashes(path.substr(0, slash));
  return path.empty() ? "/" : std::string(path);
}

std::string extname(std::string_view path) {
  const std::string name = basename(path);
  if (name == "..") return "";
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot);
}

const std::vector<std::string_view>& directory_names() {
  static const std::vector<std::string_view> names = {
      "home",     "cache",   "config",   "data",   "localData", "download",     "desktop",  "document",
      "picture",  "video",   "audio",    "public", "template",  "runtime",      "temp",     "appData",
      "appLocalData", "appCache", "appConfig", "appLog"};
  return names;
}

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || *value != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> config_dir() {
  if (auto dir = absolute_env("XDG_CONFIG_HOME")) return dir;
  if (auto home = vel::home_dir()) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> special(GUserDirectory which) {
  const char* dir = g_get_user_special_dir(which);
  if (!dir || !*dir) return std::nullopt;
  return std::filesystem::path(dir);
}

std::optional<std::filesystem::path> find(std::string_view name, const std::string& id) {
  auto under = [&](std::optional<std::filesystem::path> base) -> std::optional<std::filesystem::path> {
    if (!base || id.empty()) return std::nullopt;
    return *base / id;
  };
  if (name == "home") return vel::home_dir();
  if (name == "cache") return vel::user_cache_dir();
  if (name == "config") return config_dir();
  if (name == "data" || name == "localData") return vel::user_data_dir();
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
  if (name == "runtime") return absolute_env("XDG_RUNTIME_DIR");
  if (name == "temp") return std::filesystem::path(g_get_tmp_dir());
  if (name == "appData" || name == "appLocalData") return under(vel::user_data_dir());
  if (name == "appCache") return under(vel::user_cache_dir());
  if (name == "appConfig") return under(config_dir());
  if (name == "appLog") {
    auto data = under(vel::user_data_dir());
    return data ? std::optional(*data / "logs") : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

vel::Result<std::string> directory(std::string_view name, const std::string& bundle_id) {
  bool known = false;
  for (auto n : directory_names()) known = known || n == name;
  if (!known) return vel::fail("unknown directory `" + std::string(name) + "`");
  auto dir = find(name, bundle_id);
  if (!dir) return vel::fail("no " + std::string(name) + " directory on this system");
  std::string out = normalize(dir->string());
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace webview::path
