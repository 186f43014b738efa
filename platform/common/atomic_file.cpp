#include "platform/common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "platform/common/fd.h"
#include "platform/common/write_all.h"

namespace vel {
namespace {

// A new file of our own beside `path`: never one that exists already (a link planted at the
// name, or another writer's). A name left behind by an earlier process that had our process id
// is passed over.
Result<std::pair<std::filesystem::path, Fd>> create_temp(const std::filesystem::path& path, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path temp = path;
    temp += fmt::format(".{}.{}.tmp", ::getpid(), counter++);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{std::move(temp), Fd(fd)};
    if (errno != EEXIST || attempt == 99) return fail_errno(errno);
  }
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                         ExistingMode existing) {
  auto created = create_temp(path, mode);
  if (!created) return std::unexpected(created.error());
  auto& [temp, file] = *created;
  struct stat old {};
  if (existing == ExistingMode::kKeep && ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    ::fchmod(file.get(), old.st_mode & 07777);
  }
  Status written = write_all(file.get(), bytes);
  if (written && ::fsync(file.get()) != 0) written = fail_errno(errno);
  if (::close(file.release()) != 0 && written) written = fail_errno(errno);
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail_errno(errno);
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // The content is in place either way; this only makes the rename survive a crash.
  (void)sync_parent_directory(path);
  return ok();
}

Status sync_parent_directory(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return fail_errno(errno);
  if (::fsync(d.get()) != 0 && errno != EINVAL) return fail_errno(errno);
  return ok();
}

}  // namespace vel
