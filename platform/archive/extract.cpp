#include "platform/archive/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

namespace extract {
namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::unexpected<vel::Error> archive_failure(archive* a) {
  const char* text = archive_error_string(a);
  return vel::fail(text ? text : "unknown archive error");
}

// The disk writer answers a warning where the file on disk is not the entry: a write that
// failed or fell short (a full disk, for one: it goes on after a failed block and leaves a
// hole), data beyond the entry's size, permissions that could not be set. With the options
// below (no owner, no times, no ACLs, attributes or flags) it has no warning that loses
// nothing, so anything but success fails the extraction, and so does a warning while an
// entry's data is read. The tar reader's warnings about a header (a malformed pax attribute
// that it skips, a name that does not convert to the locale's character set and is taken as
// its bytes) lose no data and are let through.
bool written(int result) { return result == ARCHIVE_OK; }

// A warning's text names only what failed ("Write failed"); the system's error says why.
// The texts of the writer's failures (its refusals among them) stay as libarchive gives them.
std::unexpected<vel::Error> write_failure(archive* a, int result) {
  if (result != ARCHIVE_WARN || archive_errno(a) <= 0) return archive_failure(a);
  const char* text = archive_error_string(a);
  return vel::fail(std::string(text ? text : "unknown archive error") + ": " + vel::os_error_text(archive_errno(a)));
}

bool read_through_gzip(archive* in) {
  for (int i = 0; i < archive_filter_count(in); ++i) {
    if (archive_filter_code(in, i) == ARCHIVE_FILTER_GZIP) return true;
  }
  return false;
}

// libarchive writes relative to the working directory, and its secure-extraction checks judge
// names relative to it; the calling thread has a working directory of its own for that.
vel::Status unpack(int archive_fd) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return vel::fail("out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // No owner and no times are restored; permissions exactly as recorded (masked below).
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  if (archive_read_open_fd(in.get(), archive_fd, 1 << 16) != ARCHIVE_OK) return archive_failure(in.get());

  bool first = true;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (first && r != ARCHIVE_FATAL && !read_through_gzip(in.get())) return vel::fail("invalid gzip header");
    first = false;
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return archive_failure(in.get());
    // The read, write and execute bits only: a downloaded file is never made set-id.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (const int w = archive_write_header(out.get(), entry); !written(w)) return write_failure(out.get(), w);
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int d = archive_read_data_block(in.get(), &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      // A warning here is data that may not be the entry's.
      if (d != ARCHIVE_OK) return archive_failure(in.get());
      if (const int w = int(archive_write_data_block(out.get(), block, size, offset)); !written(w))
        return write_failure(out.get(), w);
    }
    if (const int w = archive_write_finish_entry(out.get()); !written(w)) return write_failure(out.get(), w);
  }
  // Directory permissions are set last, so that a read-only directory can still be filled.
  if (const int w = archive_write_close(out.get()); !written(w)) return write_failure(out.get(), w);
  return vel::ok();
}

}  // namespace

vel::Status tar_gz(int archive_fd, const std::filesystem::path& destination) {
  vel::Status result = vel::ok();
  // A thread of its own, whose working directory is not the process's: changing it there
  // touches no other thread.
  std::thread worker([&] {
    if (::unshare(CLONE_FS) != 0 || ::chdir(destination.c_str()) != 0) {
      result = vel::fail_errno(errno);
      return;
    }
    result = unpack(archive_fd);
  });
  worker.join();
  return result;
}

}  // namespace extract
