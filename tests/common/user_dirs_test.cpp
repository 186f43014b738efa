#include "platform/common/user_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/native/fixtures.h"

namespace {

namespace fs = std::filesystem;

mode_t own_mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Folders that are missing, too wide or already private all end up owner-only; what is
// inside an existing one stays as it was.
TEST(PrivateDir, MakesOrNarrowsTheFolderToItsOwner) {
  fixtures::TempDir tmp;
  const fs::path made = tmp.path / "share" / "com.example.app";
  const fs::path wide = tmp.path / "wide";
  const fs::path narrow = tmp.path / "narrow";
  fs::create_directory(wide);
  ::chmod(wide.c_str(), 0777);
  fixtures::write_file(wide / "cookies.sqlite", "c");
  fs::create_directory(narrow);
  ::chmod(narrow.c_str(), 0500);
  for (const auto& dir : {made, wide, narrow}) {
    auto result = vel::make_private_dir(dir);
    ASSERT_TRUE(result) << dir << ": " << result.error().message;
  }
  EXPECT_EQ(own_mode_of(made), 0700u);
  EXPECT_EQ(own_mode_of(wide), 0700u);
  EXPECT_EQ(own_mode_of(narrow), 0500u);
  EXPECT_EQ(fixtures::read_file(wide / "cookies.sqlite"), "c");
  ::chmod(narrow.c_str(), 0700);
}

TEST(PrivateDir, RefusesALinkAndAFile) {
  fixtures::TempDir tmp;
  fs::create_directory(tmp.path / "elsewhere");
  ::chmod((tmp.path / "elsewhere").c_str(), 0755);
  fs::create_directory_symlink(tmp.path / "elsewhere", tmp.path / "link");
  fixtures::write_file(tmp.path / "file", "");
  for (const char* name : {"link", "file"}) {
    auto result = vel::make_private_dir(tmp.path / name);
    ASSERT_FALSE(result) << name;
    EXPECT_NE(result.error().message.find("cannot be opened as a folder"), std::string::npos) << result.error().message;
  }
  EXPECT_EQ(own_mode_of(tmp.path / "elsewhere"), 0755u);
}

}  // namespace
