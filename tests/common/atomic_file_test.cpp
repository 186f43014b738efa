#include "platform/common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/native/fixtures.h"

namespace {

using fixtures::read_file;
using fixtures::TempDir;
using fixtures::write_file;
namespace fs = std::filesystem;

size_t entries(const fs::path& dir) { return std::distance(fs::directory_iterator(dir), {}); }

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct Umask {
  mode_t saved = ::umask(022);
  ~Umask() { ::umask(saved); }
};

TEST(AtomicFile, ReplacesTheWholeFileAndLeavesNothingBeside) {
  Umask umask;
  TempDir tmp;
  const fs::path file = tmp.path / "doc.json";
  ASSERT_TRUE(vel::write_file_atomic(file, "first, and longer than what follows"));
  EXPECT_EQ(mode_of(file), 0644u);  // 0666 less the umask
  ASSERT_TRUE(vel::write_file_atomic(file, "second"));
  EXPECT_EQ(read_file(file), "second");
  ASSERT_TRUE(vel::write_file_atomic(file, ""));
  EXPECT_EQ(read_file(file), "");
  EXPECT_EQ(entries(tmp.path), 1u);
}

TEST(AtomicFile, PermissionsKeptOrReplaced) {
  Umask umask;
  TempDir tmp;
  const fs::path kept = tmp.path / "kept", replaced = tmp.path / "replaced";
  write_file(kept, "old");
  write_file(replaced, "old");
  ::chmod(kept.c_str(), 0600);
  ::chmod(replaced.c_str(), 0644);
  ASSERT_TRUE(vel::write_file_atomic(kept, "new"));
  ASSERT_TRUE(vel::write_file_atomic(replaced, "new", 0600, vel::ExistingMode::kReplace));
  EXPECT_EQ(mode_of(kept), 0600u);
  EXPECT_EQ(mode_of(replaced), 0600u);
  ASSERT_TRUE(vel::write_file_atomic(tmp.path / "fresh", "new", 0600));
  EXPECT_EQ(mode_of(tmp.path / "fresh"), 0600u);
}

// A full disk: the write fails half-way.
TEST(AtomicFile, AFailedWriteLeavesTheOldFileIntact) {
  TempDir tmp;
  const fs::path file = tmp.path / "doc.json";
  write_file(file, "the old content");

  auto result = fixtures::with_file_size_limit(64, [&] { return vel::write_file_atomic(file, std::string(4096, 'x')); });

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "File too large (os error 27)");
  EXPECT_EQ(read_file(file), "the old content");
  EXPECT_EQ(entries(tmp.path), 1u);
}

TEST(AtomicFile, FailuresNameTheOsError) {
  TempDir tmp;
  fs::create_directory(tmp.path / "dir");
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {tmp.path / "missing" / "doc.json", "No such file or directory (os error 2)"},
      {tmp.path / "dir", "Is a directory (os error 21)"},  // the rename fails; the directory stays
  };
  for (const auto& c : cases) {
    auto result = vel::write_file_atomic(c.path, "x");
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().message, c.error);
  }
  EXPECT_TRUE(fs::is_directory(tmp.path / "dir"));
  EXPECT_EQ(entries(tmp.path), 1u);
}

// Names that are taken (here links planted where this process's first temporary files would
// go) are passed over, never written through.
TEST(AtomicFile, NeverWritesThroughAnExistingTemporaryName) {
  TempDir tmp;
  const fs::path victim = tmp.path / "victim", file = tmp.path / "doc.json";
  write_file(victim, "untouched");
  for (int n = 0; n < 20; ++n) {
    fs::create_symlink(victim, fs::path(file.string() + "." + std::to_string(::getpid()) + "." +
                                        std::to_string(n) + ".tmp"));
  }
  ASSERT_TRUE(vel::write_file_atomic(file, "written"));
  EXPECT_EQ(read_file(file), "written");
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_EQ(entries(tmp.path), 22u);  // victim, file and the links
}

}  // namespace
