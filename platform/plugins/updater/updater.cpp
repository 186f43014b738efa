/*
 * Implements the updater engine: it reads the configuration, checks manifest endpoints in order,
 * streams a release into a locked, owner-only file beside the target, verifies it with minisign
 * and renames it over the target. A Downloaded owns one such file and its descriptor; while it
 * owns it, the path sits in a process-wide set, so remove_partial_files can unlink it at exit, and
 * release() after the rename takes it out without unlinking. Each download first removes files
 * with the same name pattern left by earlier runs that no process holds locked. running_executable
 * caches the /proc/self/exe link from its first call.
 */
#include "platform/plugins/updater/updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/file.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/common/atomic_file.h"
#include "platform/common/write_all.h"
#include "platform/download/download.h"
#include "platform/plugins/updater/minisign.h"
#include "platform/url/url.h"

namespace plugins::updater {
namespace {

vel::Status not_configured(const std::string& reason) { return vel::fail("The updater is not configured: " + reason); }

// The files of downloads in progress (or verified and waiting for install) in this process,
// which the application removes when it ends: a download still running then never finishes.
std::mutex g_partial_mutex;
// Holds the paths of every Downloaded that still owns its file in this process; guarded by
// g_partial_mutex.
std::set<std::string> g_partial_files;

void note_partial(const std::string& path) {
  std::lock_guard lock(g_partial_mutex);
  g_partial_files.insert(path);
}
void forget_partial(const std::string& path) {
  std::lock_guard lock(g_partial_mutex);
  g_partial_files.erase(path);
}

// A release file beside `target` is named ".{name}.update-" and six characters of mkostemp.
std::string partial_prefix(const std::filesystem::path& target) { return "." + target.filename().string() + ".update-"; }
// The length of the "XXXXXX" template that mkostemp fills in.
constexpr size_t kSuffixLength = 6;

// Each release file is locked for as long as its download or install holds it; one that
// can be locked is a leftover of a run that ended without removing it.
void remove_leftovers(const std::filesystem::path& target) {
  const std::string prefix = partial_prefix(target);
  std::error_code ec;
  // On a directory error, ec is set and the loop sees no entries, so nothing is removed.
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    // For a target named "app", the prefix ".app.update-" has 12 characters, so only 18-character
    // names that begin with it are considered.
    if (name.size() != prefix.size() + kSuffixLength || !name.starts_with(prefix)) continue;
    // O_NOFOLLOW refuses a symlink with that name and O_NONBLOCK keeps a FIFO from blocking the
    // open; anything that is not a regular file is skipped just below.
    const vel::Fd fd(::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat opened {}, named {};
    if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    // A lock held by any process means a live download or install owns the file.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a download in progress
    // Unlinks only if the name still leads to the inode that was opened and locked, so a file
    // renamed into that name after the open is left alone.
    if (::lstat(entry.path().c_str(), &named) == 0 && named.st_ino == opened.st_ino && named.st_dev == opened.st_dev)
      ::unlink(entry.path().c_str());
  }
}

// A new owner-only file beside `target`, which the rename into place needs: same folder,
// same file system. Locked before anything is written to it.
vel::Result<Downloaded> create_beside(const std::filesystem::path& target) {
  for (;;) {
    std::string name = (target.parent_path() / (partial_prefix(target) + "XXXXXX")).string();
    // mkostemp fills in the six characters and creates the file exclusively with mode 0600, which
    // keeps it owner-only until install sets the target's mode.
    vel::Fd fd(mkostemp(name.data(), O_CLOEXEC));
    if (!fd)
      return vel::fail(fmt::format("Cannot update {}: no file can be written beside it ({})", target.string(),
                                   vel::os_error_text(errno)));
    struct stat st {};
    // A blocking lock: on a fresh file, the only possible holder is another run's clean-up that
    // got to it first.
    if (::flock(fd.get(), LOCK_EX) != 0 || ::fstat(fd.get(), &st) != 0)
      return vel::fail(fmt::format("Cannot update {}: the file beside it cannot be locked ({})", target.string(),
                                   vel::os_error_text(errno)));
    // Another run's clean-up may have taken the new file for a leftover before it was locked.
    if (st.st_nlink == 0) continue;
    return Downloaded(name, std::move(fd));
  }
}

}  // namespace

vel::Status read_section(const nlohmann::json& section, Config& config) {
  if (!section.is_object()) return not_configured("the \"updater\" section is missing");
  const auto endpoints = section.find("endpoints");
  if (endpoints == section.end() || !endpoints->is_array()) return not_configured("`endpoints` must be a list of URLs");
  // Cleared first so a repeated read does not append; an empty list passes here but
  // Updater::create rejects it. A non-string entry fails the read with the list only partly
  // filled.
  config.endpoints.clear();
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return not_configured("`endpoints` must be a list of URLs");
    config.endpoints.push_back(e.get<std::string>());
  }
  const auto pubkey = section.find("pubkey");
  if (pubkey == section.end() || !pubkey->is_string()) return not_configured("`pubkey` must be a string");
  config.pubkey = pubkey->get<std::string>();
  return vel::ok();
}

// Registers the path for removal at exit as soon as a file is owned.
Downloaded::Downloaded(std::filesystem::path path, vel::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {
  note_partial(path_.string());
}

Downloaded::Downloaded(Downloaded&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

Downloaded& Downloaded::operator=(Downloaded&& other) noexcept {
  if (this != &other) {
    // The file this object already owns is unlinked before it takes the other's.
    remove();
    path_ = std::exchange(other.path_, {});
    fd_ = std::move(other.fd_);
  }
  return *this;
}

Downloaded::~Downloaded() { remove(); }

void Downloaded::release() {
  // Drops ownership without unlinking: the path now names the installed target.
  forget_partial(path_.string());
  path_.clear();
}

void Downloaded::remove() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  forget_partial(path_.string());
  path_.clear();
}

void remove_partial_files() {
  std::lock_guard lock(g_partial_mutex);
  // Unlinks by path only; Downloaded objects that still hold these paths try to unlink them again
  // when they are destroyed.
  for (const auto& path : g_partial_files) ::unlink(path.c_str());
  g_partial_files.clear();
}

vel::Result<std::filesystem::path> running_executable() {
  // A function-local static initialises once, on the first call, even under concurrent calls; a
  // failure is cached too and returned on every later call.
  static const vel::Result<std::filesystem::path> path = []() -> vel::Result<std::filesystem::path> {
    std::error_code ec;
    auto read = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return vel::fail(fmt::format("The running executable cannot be found: {}", vel::os_error_text(ec.value())));
    return read;
  }();
  return path;
}

vel::Result<Updater> Updater::create(Config config) {
  if (config.endpoints.empty()) return std::unexpected(not_configured("no endpoint is configured").error());
  for (const auto& endpoint : config.endpoints) {
    auto u = url::parse(endpoint);
    // Only the scheme is checked: any URL that does not parse, or whose scheme is not "https",
    // fails the whole configuration.
    if (!u || u->scheme != "https")
      return std::unexpected(not_configured(fmt::format("the endpoint {} is not an https URL", endpoint)).error());
  }
  auto current = semver::parse(config.current_version);
  if (!current)
    return std::unexpected(
        not_configured(fmt::format("the version {} is not a semantic version", config.current_version)).error());
  if (config.target.empty()) {
    auto running = running_executable();
    if (!running) return std::unexpected(running.error());
    config.target = std::move(*running);
  }
  return Updater(std::move(config), std::move(*current));
}

vel::Result<std::optional<Update>> Updater::check() const {
  // Endpoints are tried in order and the first answer that does not fail wins, "no update"
  // included; only failures fall through, and the last one is returned. create rejects an empty
  // list, so the initial value is never the result.
  vel::Result<std::optional<Update>> last = std::nullopt;
  for (const auto& endpoint : config_.endpoints) {
    last = check_endpoint(endpoint);
    if (last) return last;
  }
  return last;
}

vel::Result<std::optional<Update>> Updater::check_endpoint(const std::string& endpoint) const {
  std::string body;
  download::Handlers handlers;
  handlers.on_head = [](const download::Head& head) -> vel::Status {
    if (head.status != 200) return vel::fail("the endpoint answered " + download::status_text(head.status));
    // A too-large announced length fails before the body arrives; the chunk handler still counts
    // real bytes, because the length can be absent or wrong.
    if (head.content_length && *head.content_length > kManifestLimit)
      return vel::fail("the manifest is larger than 1 MiB");
    return vel::ok();
  };
  handlers.on_chunk = [&body](std::string_view chunk) -> vel::Status {
    // Example: with 1,048,000 bytes held, a 1,000-byte chunk would make 1,049,000, which exceeds
    // 1,048,576, and fails.
    if (body.size() + chunk.size() > kManifestLimit) return vel::fail("the manifest is larger than 1 MiB");
    body.append(chunk);
    return vel::ok();
  };
  download::Request request{.url = endpoint, .extra_ca_file = config_.extra_ca_file};
  request.deadline = config_.manifest_deadline;
  if (auto got = download::get(request, handlers); !got)
    return vel::fail("Could not fetch the release manifest: " + got.error().message);

  auto release = read_manifest(body);
  if (!release) return std::unexpected(release.error());
  // An equal or older version offers nothing.
  if (semver::compare(release->parsed, current_) <= 0) return std::nullopt;
  return Update{std::move(*release), config_.current_version};
}

vel::Result<Downloaded> Updater::download(const Update& update, const OnChunk& on_chunk, const OnFinish& on_finish,
                                          const Cancelled& cancelled) const {
  // The target is checked before anything is written beside it.
  if (auto replaceable = check_target(); !replaceable) return std::unexpected(replaceable.error());
  remove_leftovers(config_.target);
  auto file = create_beside(config_.target);
  if (!file) return std::unexpected(file.error());

  std::optional<uint64_t> total;
  download::Handlers handlers;
  handlers.on_head = [&total](const download::Head& head) -> vel::Status {
    if (head.status != 200) return vel::fail("the release host answered " + download::status_text(head.status));
    total = head.content_length;
    return vel::ok();
  };
  handlers.on_chunk = [&](std::string_view chunk) -> vel::Status {
    // Checked before each chunk is written, so a cancelled download writes nothing more and
    // returns an error; the Downloaded is destroyed on return and its file unlinked.
    if (cancelled && cancelled()) return vel::fail("the download was cancelled");
    if (auto written = vel::write_all(file->fd(), chunk); !written)
      return vel::fail(fmt::format("writing {} failed: {}", file->path().string(), written.error().message));
    if (on_chunk) on_chunk(chunk.size(), total);
    return vel::ok();
  };
  // Unlike the manifest request, this request sets no deadline.
  if (auto got = download::get({update.release.url, config_.extra_ca_file}, handlers); !got)
    return vel::fail("Could not download the update: " + got.error().message);
  if (on_finish) on_finish();

  // Runs only after on_finish; a failed verification returns early, which destroys `file` and
  // unlinks it.
  if (auto verified = verify_release(config_.pubkey, update.release.signature, file->fd(), update.release.version,
                                     update.release.file_name);
      !verified)
    return std::unexpected(verified.error());
  return file;
}

vel::Result<mode_t> Updater::check_target() const {
  const std::string target = config_.target.string();
  struct stat st {};
  // lstat does not follow links, so a symlinked target is refused by the next check rather than
  // replaced through.
  if (::lstat(target.c_str(), &st) != 0)
    return vel::fail(fmt::format("Cannot update {}: it cannot be read ({})", target, vel::os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return vel::fail(fmt::format("Cannot update {}: it is not a regular file", target));
  return st.st_mode;
}

vel::Status Updater::install(Downloaded downloaded) const {
  const std::string target = config_.target.string();
  const auto failed = [&](const std::string& what, int err) {
    return vel::fail(fmt::format("Cannot update {}: {} ({})", target, what, vel::os_error_text(err)));
  };
  // Checked again: the target may have changed while the release was downloaded.
  auto mode = check_target();
  if (!mode) return std::unexpected(mode.error());
  // Masking with 07777 keeps the permission bits and the setuid, setgid and sticky bits and drops
  // the file-type bits; this also lifts the owner-only mode of the new file.
  if (::fchmod(downloaded.fd(), *mode & 07777) != 0) return failed("the new file's mode cannot be set", errno);
  // Flushed before the rename, so the name never points at a file whose data is not yet on disk.
  if (::fsync(downloaded.fd()) != 0) return failed("the new file cannot be flushed", errno);
  // Same folder, same file system: the rename replaces the target in one step. A failure here
  // returns, and the destroyed parameter unlinks the new file, leaving the target untouched.
  if (::rename(downloaded.path().c_str(), target.c_str()) != 0) return failed("it cannot be replaced", errno);
  // Must follow a successful rename, or the destructor would unlink the freshly installed target.
  downloaded.release();

  // The rename is only durable once the folder's entry is on disk too.
  if (auto synced = vel::sync_parent_directory(config_.target); !synced)
    return vel::fail(fmt::format("Cannot update {}: the update is in place, but its folder cannot be flushed ({})",
                                 target, synced.error().message));
  return vel::ok();
}

vel::Status Updater::download_and_install(const Update& update, const OnChunk& on_chunk,
                                          const OnFinish& on_finish) const {
  auto downloaded = download(update, on_chunk, on_finish);
  if (!downloaded) return std::unexpected(downloaded.error());
  return install(std::move(*downloaded));
}

}  // namespace plugins::updater
