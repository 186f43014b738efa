#pragma once
// Path texts the way a page expects them (POSIX rules, "/" only), and the directories a page
// may ask for by name. Pure functions except `resolve` (the working directory) and
// `directory` (the environment).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/error.h"

namespace webview::path {

// "/a//b/./c/.." -> "/a/b"; keeps a trailing "/" and leading ".." of relative paths; "" -> ".".
std::string normalize(std::string_view path);
// Joins the non-empty parts with "/" and normalises; nothing to join -> ".".
std::string join(const std::vector<std::string>& parts);
// Joins from the last absolute part (the working directory when none is), normalised, without
// a trailing "/".
std::string resolve(const std::vector<std::string>& parts);
// The last part, trailing "/" ignored; `ext` is cut off when the name ends with it and is longer.
std::string basename(std::string_view path, std::string_view ext = {});
// Everything before the last part: "/a/b" -> "/a", "a" -> ".", "/" -> "/".
std::string dirname(std::string_view path);
// From the last "." of the last part that is not its first character: "a.tar.gz" -> ".gz".
std::string extname(std::string_view path);
bool is_absolute(std::string_view path);

// The directory names a page may ask for: the user's (home, cache, config, data, localData,
// download, desktop, document, picture, video, audio, public, template, runtime, temp) and the
// application's own under the bundle id (appData, appLocalData, appCache, appConfig, appLog).
const std::vector<std::string_view>& directory_names();
// The directory's absolute path; fails with "unknown directory `{}`" or, when this user has no
// such directory configured, "no {} directory on this system".
vel::Result<std::string> directory(std::string_view name, const std::string& bundle_id);

}  // namespace webview::path
