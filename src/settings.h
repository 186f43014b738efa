#pragma once
// The user's settings for the dashboard, kept in `settings.json` in the per-user
// application-data directory, and the installed tool's version query.
//
// Nothing is cached: every operation reads the file anew. The functions taking a directory
// are the store itself (tests point them at a temporary directory); the ones taking the
// application handle ask it for the application-data directory first.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/common/error.h"
#include "platform/json/json.h"
#include "src/tool_path.h"

namespace webview {
class AppHandle;
}

namespace settings {

inline constexpr const char* kFileName = "settings.json";
inline constexpr const char* kNoAppDataDir = "no app data dir";
inline constexpr const char* kWslDistro = "wsl_distro";
inline constexpr const char* kStagingMode = "staging_mode";

// Where the tool is installed; a constant of the system, a parameter for the tests.
inline const std::filesystem::path kToolPath = tool_path::link();
// How long the version query lets the tool run before it is killed and answers nothing: the
// query runs on the UI thread, which a hung tool would otherwise freeze.
inline constexpr std::chrono::milliseconds kVersionTimeLimit{10'000};

// The application-data directory, or nothing when there is none.
using DataDir = std::optional<std::filesystem::path>;

// `settings.json` in the directory; "no app data dir" without one.
vel::Result<std::filesystem::path> settings_path(const DataDir& app_data_dir);

// The document, whatever JSON type it holds; an empty object when there is no directory, the
// file cannot be read, is not valid UTF-8 or is no strict JSON (comments, trailing commas,
// trailing text, a byte-order mark, more than 127 levels). Never fails.
json::Value read_settings(const DataDir& app_data_dir);

// Sets one member of the document (a document that is no object becomes an empty object
// first; other members are kept), creating the directory with its parents. The new file
// replaces the old one whole: a failed or interrupted write leaves the old content in place.
// Failures: "no app data dir", or the OS error text ("File exists (os error 17)").
vel::Status write_setting(const DataDir& app_data_dir, const std::string& key, json::Value value);

std::optional<std::string> get_wsl_distro(const DataDir& app_data_dir);
vel::Status set_wsl_distro(const DataDir& app_data_dir, const std::string& distro);
bool get_staging_mode(const DataDir& app_data_dir);
vel::Status set_staging_mode(const DataDir& app_data_dir, bool enabled);

// The same through the application handle's application-data directory.
DataDir app_data_dir(const webview::AppHandle& app);
vel::Result<std::filesystem::path> settings_path(const webview::AppHandle& app);
json::Value read_settings(const webview::AppHandle& app);
vel::Status write_setting(const webview::AppHandle& app, const std::string& key, json::Value value);

// `tool --version` with the null device as its input: its standard output, decoded lossily
// and trimmed of white space, when it exits with status 0 within the time limit; otherwise
// nothing (it could not start, failed, was killed, or ran too long and was killed).
std::optional<std::string> get_velmot_version(const std::filesystem::path& tool = kToolPath,
                                              std::chrono::milliseconds time_limit = kVersionTimeLimit);

// Whether the file status of `tool` can be read, links followed; any kind of file counts.
bool is_velmot_installed(const std::filesystem::path& tool = kToolPath);

}  // namespace settings
