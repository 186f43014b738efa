#include "src/commands/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/archive/extract.h"
#include "platform/common/fd.h"
#include "platform/common/temp_dir.h"
#include "platform/common/utf8.h"
#include "platform/common/write_all.h"
#include "platform/download/download.h"
#include "platform/process/process.h"

namespace commands::install {
namespace fs = std::filesystem;

namespace {

// The privileged copy, run by bash as root. Its text never changes: the staging directory ($1)
// and the prefix ($2) come as arguments, so no path can change what the script does. Each
// step runs only when the one before it succeeded.
//
// Installations may overlap (two calls from the page, two instances of the application), and
// a copy into a folder that another copy is emptying or filling leaves a mix of both or a
// nested second copy. So the copies take turns under a lock on "$2/lib" (a second waits for
// the first), and each one fills a fresh folder beside the install directory and renames it
// into place: the install directory is always one archive's whole tree. The old tree is
// renamed aside first and removed last; a copy that fails before its rename leaves the old
// install as it was and takes its own folder away.
constexpr const char* kCopyScript =
    "mkdir -p -- \"$2/lib\" \"$2/bin\""
    " && exec 9< \"$2/lib\" && flock 9"
    " && fresh=$(mktemp -d -- \"$2/lib/.velmot.XXXXXX\")"
    " && trap '[ -e \"$fresh/old\" ] && [ ! -e \"$2/lib/velmot\" ] && mv -T -- \"$fresh/old\" \"$2/lib/velmot\";"
    " rm -rf -- \"$fresh\"' EXIT"
    " && cp -R -- \"$1/velmot\" \"$fresh/velmot\""
    " && { if [ -e \"$2/lib/velmot\" ] || [ -L \"$2/lib/velmot\" ]; then mv -T -- \"$2/lib/velmot\" \"$fresh/old\"; fi; }"
    " && mv -T -- \"$fresh/velmot\" \"$2/lib/velmot\""
    " && rm -f -- \"$2/bin/velmot\""
    " && ln -s -- \"$2/lib/velmot/bin/velmot\" \"$2/bin/velmot\"";

class Events {
 public:
  explicit Events(const Emit& emit) : emit_(emit) {}
  void progress(uint8_t percent, std::string_view stage) const {
    send(kProgressEvent, {{"percent", percent}, {"stage", stage}});
  }
  void output(std::string_view line) const { send(kOutputEvent, {{"line", line}}); }
  void done(bool success) const { send(kDoneEvent, {{"success", success}}); }

 private:
  void send(const std::string& event, const nlohmann::json& payload) const {
    if (emit_) emit_(event, payload);
  }
  const Emit& emit_;
};

// Requests the archive and streams its body into `archive_path`, created once the host has
// answered with success; progress follows the announced length. `file` is left open: it is
// closed only when the installation ends.
vel::Status download_archive(const Procedure& p, const Events& events, const std::string& url,
                             const fs::path& archive_path, vel::Fd& file) {
  uint64_t total = 0;
  uint64_t downloaded = 0;
  download::Handlers handlers{
      .on_head = [&](const download::Head& head) -> vel::Status {
        if (head.status < 200 || head.status > 299) {
          return vel::fail("Download failed: HTTP " + download::status_text(head.status));
        }
        total = head.content_length.value_or(0);
        downloaded = 0;
        file.reset(::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!file) return vel::fail("Failed to create temp file: " + vel::os_error_text(errno));
        return vel::ok();
      },
      .on_chunk = [&](std::string_view chunk) -> vel::Status {
        if (auto written = vel::write_all(file.get(), chunk); !written) {
          return vel::fail("Write error: " + written.error().message);
        }
        downloaded += chunk.size();
        if (total != 0) events.progress(download_percent(downloaded, total), "Downloading...");
        return vel::ok();
      },
  };
  auto result = download::get({url, p.extra_ca_file}, handlers);
  if (result) return vel::ok();
  switch (result.error().stage) {
    case download::Stage::kRequest: return vel::fail("Download failed: " + result.error().message);
    case download::Stage::kBody: return vel::fail("Download error: " + result.error().message);
    case download::Stage::kHead:
    case download::Stage::kChunk: break;
  }
  return vel::fail(std::move(result.error().message));
}

void relay_copy_output(const Events& events, const process::Output& copy) {
  if (!copy.out.empty()) events.output(vel::trim_unicode_whitespace(vel::utf8_lossy(copy.out)));
  if (!copy.err.empty()) {
    const std::string err = vel::utf8_lossy(copy.err);
    for (std::string_view line : vel::split_lines(err)) {
      if (!line.empty() && line.find("Password:") == std::string_view::npos) events.output(line);
    }
  }
}

vel::Status judge_copy(const process::Output& copy) {
  if (copy.success()) return vel::ok();
  const std::string err = vel::utf8_lossy(copy.err);
  for (std::string_view refusal : {"incorrect password", "Sorry", "Authentication"}) {
    if (err.find(refusal) != std::string::npos) return vel::fail("Incorrect password. Please try again.");
  }
  return vel::fail("Install failed: " + std::string(vel::trim_unicode_whitespace(err)));
}

// The copy as root. The password goes to sudo's standard input and nowhere else; our copy of
// it is wiped once sudo has ended.
vel::Result<process::Output> run_privileged_copy(const Procedure& p, const std::string& password,
                                                 const fs::path& staging) {
  process::Command command;
  // A bare name would be run from the working directory, where anyone may have put a "sudo".
  if (!p.sudo.empty()) {
    command.program = p.sudo;
  } else if (auto found = process::find_in_path("sudo")) {
    command.program = std::move(*found);
  } else {
    return vel::fail_errno(ENOENT);
  }
  command.args = {"-S", "--", "bash", "-c", kCopyScript, "bash", staging.string(), p.prefix.string()};
  command.input = password + "\n";
  auto result = process::run(command);
  ::explicit_bzero(command.input->data(), command.input->size());
  return result;
}

void verify(const Events& events, const fs::path& tool) {
  auto run = process::run({.program = tool, .args = {"--version"}});
  if (run && run->success()) {
    events.output(fmt::format("Verified: {}", vel::trim_unicode_whitespace(vel::utf8_lossy(run->out))));
  } else {
    events.output("Warning: could not verify binary, but install may still have succeeded");
  }
}

}  // namespace

std::string archive_url(std::string_view release_host, std::string_view channel) {
  return fmt::format("{}/channels/{}/velmot-{}-{}.tar.gz", release_host, channel, kPlatform, kArch);
}

uint8_t download_percent(uint64_t downloaded, uint64_t total) {
  const double percent = static_cast<double>(downloaded) / static_cast<double>(total) * 65.0 + 5.0;
  return percent >= 255.0 ? 255 : static_cast<uint8_t>(percent);
}

vel::Status install_velmot_from_channel(const Procedure& p, const std::string& password, const std::string& channel) {
  const Events events(p.emit);
  auto staging = vel::make_temp_dir("velmot-install-", p.temp_dir);
  if (!staging) return vel::fail("Failed to create temp dir: " + staging.error().message);

  events.progress(2, "Detecting platform...");
  events.output(fmt::format("Platform detected: {}/{}", kPlatform, kArch));
  events.progress(3, "Preparing...");
  const std::string url = archive_url(p.release_host, channel);
  events.output(fmt::format("Downloading from {}", url));

  // Both handles on the archive stay open until the installation ends, on success or failure.
  vel::Fd written;
  const fs::path archive_path = *staging / "velmot.tar.gz";
  if (auto downloaded = download_archive(p, events, url, archive_path, written); !downloaded) return downloaded;
  events.output("Download complete");

  events.progress(72, "Extracting...");
  events.output("Extracting tarball...");
  vel::Fd read(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!read) return vel::fail("Failed to open tarball: " + vel::os_error_text(errno));
  if (auto extracted = extract::tar_gz(read.get(), *staging); !extracted) {
    return vel::fail("Extraction failed: " + extracted.error().message);
  }
  events.output("Extraction complete");

  events.progress(82, "Installing...");
  events.output(fmt::format("Installing to {}...", tool_path::install_dir(p.prefix).string()));
  auto copy = run_privileged_copy(p, password, *staging);
  if (!copy) return vel::fail("Failed to run install: " + copy.error().message);
  relay_copy_output(events, *copy);
  if (auto judged = judge_copy(*copy); !judged) return judged;

  events.progress(94, "Installing...");
  events.output(fmt::format("Symlink created at {}", tool_path::link(p.prefix).string()));
  events.progress(97, "Verifying...");
  verify(events, tool_path::link(p.prefix));
  events.progress(99, "Cleaning up...");
  std::error_code ignored;
  fs::remove_all(*staging, ignored);
  events.progress(100, "Done!");
  events.output("Velmot CLI installed successfully!");
  events.done(true);
  return vel::ok();
}

}  // namespace commands::install
