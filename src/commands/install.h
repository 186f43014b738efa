#pragma once
// The tool installer: installing `velmot` system-wide from a release channel (download,
// unpack, privileged copy through sudo, verification), and updating the installed tool to the
// beta channel. Both report to the page through the installer's events (kProgressEvent...).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/error.h"
#include "src/tool_path.h"

namespace webview {
class AppHandle;
}

namespace commands::install {

// The installer's page events; the beta update sends the last two as well.
inline constexpr const char* kProgressEvent = "install://progress";  // {percent, stage}
inline constexpr const char* kOutputEvent = "install://output";      // {line}
inline constexpr const char* kDoneEvent = "install://done";          // {success}

// Sends one page event; a failure to send is the sender's to ignore.
using Emit = std::function<void(const std::string& event, const nlohmann::json& payload)>;

inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kArch = "x64";

// Everything an installation depends on besides the password and the channel. The
// application's values are those of `for_app`; tests install into a scratch prefix.
struct Procedure {
  std::string release_host;       // "https://releases.velmot.dev": serves /channels/{channel}/...
  std::string extra_ca_file;      // a PEM certificate trusted for the download besides the system's
  std::filesystem::path prefix = tool_path::kPrefix;  // see tool_path.h
  std::filesystem::path temp_dir;  // where the staging directory is made; empty: the system's
  std::filesystem::path sudo;      // the privilege program; empty: `sudo` from PATH
  Emit emit;
};

// The download URL of a channel's archive on `release_host`.
std::string archive_url(std::string_view release_host, std::string_view channel);

// The download's progress: 5 + 65 * downloaded / total, truncated, at most 255 (total != 0).
uint8_t download_percent(uint64_t downloaded, uint64_t total);

// Runs one whole installation; success, or the failure text that the page receives.
vel::Status install_velmot_from_channel(const Procedure& procedure, const std::string& password,
                                        const std::string& channel);

// The same through the running application: its events, the build's release host.
vel::Status install_velmot_from_channel(const webview::AppHandle& app, const std::string& password,
                                        const std::string& channel);
vel::Status install_velmot(const webview::AppHandle& app, const std::string& password);
vel::Status install_velmot_beta(const webview::AppHandle& app, const std::string& password);

// Runs `{tool} update beta` and relays what it printed once it has ended: every standard-output
// line, then the non-empty standard-error lines, then "install://done".
vel::Status update_velmot_beta(const std::filesystem::path& tool, const Emit& emit);
vel::Status update_velmot_beta(const webview::AppHandle& app);

}  // namespace commands::install
