#pragma once
// The self-update engine: reads the release manifest, offers a release only when it is newer
// than the running version, streams the release file into a new file beside the executable it
// replaces, verifies the file's minisign signature with the configured key, and renames it over
// that executable. It never restarts anything. Every failure is a page-facing text, and nothing
// is installed unless every check has passed.
//
// All calls block the calling thread (network, disk, signature): call them off the UI thread.
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/error.h"
#include "platform/common/fd.h"
#include "platform/download/download.h"
#include "platform/plugins/updater/manifest.h"
#include "platform/semver/semver.h"

namespace plugins::updater {

struct Config {
  std::vector<std::string> endpoints;  // release manifest URLs (https), tried in order
  std::string pubkey;                  // base64 of a minisign public-key file
  std::string current_version;         // the running application's version
  std::filesystem::path target;        // the executable to replace; empty: the running one
  std::string extra_ca_file;           // a PEM certificate trusted besides the system's; empty: none
  // The caller waits for the check: a manifest that has not arrived whole by then fails.
  std::chrono::seconds manifest_deadline = download::kAnswerDeadline;
};

// The path the running executable was started from, read once (the first call, which the
// plug-in makes at start): once an update has been renamed over it, or a package manager has
// replaced it, the kernel names the running image "{path} (deleted)", and the file to update
// is the one now at the path.
vel::Result<std::filesystem::path> running_executable();

// The application context's "updater" section: {"endpoints": [url, ...], "pubkey": text}.
// Fails with "The updater is not configured: {reason}".
vel::Status read_section(const nlohmann::json& section, Config& config);

// A newer release, as the check found it.
struct Update {
  Release release;
  std::string current_version;
};

// Called once per chunk of the release file, in arrival order: its length and the announced
// total (only when Content-Length reads as an unsigned decimal).
using OnChunk = std::function<void(uint64_t length, std::optional<uint64_t> total)>;
// Called once after the last chunk (also when there was none), before the signature check;
// never after a failed transfer.
using OnFinish = std::function<void()>;
// Asked at every chunk: true ends the download with an error.
using Cancelled = std::function<bool()>;

// A release file that passed every check, in a file of its own beside the target (owner-only
// until it is installed). Removed when dropped without being installed.
class Downloaded {
 public:
  Downloaded(std::filesystem::path path, vel::Fd fd);
  Downloaded(Downloaded&& other) noexcept;
  Downloaded& operator=(Downloaded&& other) noexcept;
  Downloaded(const Downloaded&) = delete;
  Downloaded& operator=(const Downloaded&) = delete;
  ~Downloaded();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // The file is someone else's now (renamed into place): do not remove it.
  void release();

 private:
  void remove();

  std::filesystem::path path_;
  vel::Fd fd_;
};

// Removes the file of every download of this process that has not been installed: for the
// application's exit, when a download still running will never finish.
void remove_partial_files();

class Updater {
 public:
  // Checks the configuration (https endpoints, the version) and takes running_executable()
  // when no target is given; the key is checked only when a download is verified.
  static vel::Result<Updater> create(Config config);

  // Nothing when the manifest offers no release newer than the running version.
  vel::Result<std::optional<Update>> check() const;

  // Streams the release file beside the target, calls `on_finish` once it has all arrived and
  // then verifies it.
  vel::Result<Downloaded> download(const Update& update, const OnChunk& on_chunk, const OnFinish& on_finish,
                                   const Cancelled& cancelled = {}) const;

  // Puts a verified file in place of the target: the target's mode, flushed, renamed over it,
  // the folder flushed. A target that cannot be replaced stays as it was.
  vel::Status install(Downloaded downloaded) const;

  vel::Status download_and_install(const Update& update, const OnChunk& on_chunk, const OnFinish& on_finish) const;

  const Config& config() const { return config_; }

  // The largest manifest read.
  static constexpr size_t kManifestLimit = 1024 * 1024;

 private:
  explicit Updater(Config config, semver::Version current)
      : config_(std::move(config)), current_(std::move(current)) {}
  vel::Result<std::optional<Update>> check_endpoint(const std::string& endpoint) const;
  // The target's mode, when it is a regular file (not a link) that can be replaced.
  vel::Result<mode_t> check_target() const;

  Config config_;
  semver::Version current_;
};

}  // namespace plugins::updater
