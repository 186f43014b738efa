// Path texts as pages get them: the cases where POSIX rules are easy to get wrong.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/webview/path.h"
#include "platform/webview/tray.h"

namespace {

namespace path = webview::path;

TEST(PathText, NormalizeJoinAndParts) {
  struct Case {
    std::string in, normalized, base, dir, ext;
  };
  const Case cases[] = {
      {"", ".", "", ".", ""},
      {"/", "/", "", "/", ""},
      {"a/../..", "..", "..", "a/..", ""},
      {"/a/../../b", "/b", "b", "/a/../..", ""},
      {"a//b/./c/", "a/b/c/", "c", "a//b/.", ""},
      {"./", "./", ".", ".", ""},
      {"/x/.hidden", "/x/.hidden", ".hidden", "/x", ""},
      {"archive.tar.gz", "archive.tar.gz", "archive.tar.gz", ".", ".gz"},
      {"dir.d/file.", "dir.d/file.", "file.", "dir.d", "."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(path::normalize(c.in), c.normalized);
    EXPECT_EQ(path::basename(c.in), c.base);
    EXPECT_EQ(path::dirname(c.in), c.dir);
    EXPECT_EQ(path::extname(c.in), c.ext);
  }
  EXPECT_EQ(path::basename("/a/b.txt", ".txt"), "b");
  EXPECT_EQ(path::basename("/a/.txt", ".txt"), ".txt");  // the whole name is never cut away
  EXPECT_EQ(path::join({"", "", ""}), ".");
  EXPECT_EQ(path::join({"/a", "", "../b", "c/"}), "/b/c/");
  EXPECT_EQ(path::resolve({"/a", "b", "/c", "d/.."}), "/c");
  EXPECT_TRUE(path::is_absolute(path::resolve({"relative"})));
}

TEST(PathText, Directories) {
  setenv("XDG_DATA_HOME", "/data/home/", 1);
  setenv("XDG_CONFIG_HOME", "relative/config", 1);  // not absolute: ignored
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(path::directory("appData", "com.example.app").value(), "/data/home/com.example.app");
  EXPECT_EQ(path::directory("appLog", "com.example.app").value(), "/data/home/com.example.app/logs");
  EXPECT_EQ(path::directory("appConfig", "com.example.app").value(), "/home/u/.config/com.example.app");
  EXPECT_EQ(path::directory("nowhere", "id").error().message, "unknown directory `nowhere`");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(path::directory("runtime", "id").error().message, "no runtime directory on this system");
  for (auto name : path::directory_names()) {
    if (auto dir = path::directory(name, "id")) {
      EXPECT_TRUE(path::is_absolute(*dir)) << name;
    }
  }
}

// The folder a page names for its tray icon files: absolute and a whole C text, or refused.
TEST(TrayIconFolder, AbsoluteWithoutNulOrRefused) {
  using webview::detail::icon_dir_of;
  EXPECT_EQ(icon_dir_of("/tmp/icons").value(), std::filesystem::path("/tmp/icons"));
  EXPECT_EQ(icon_dir_of("").value(), std::filesystem::path(g_get_tmp_dir()));
  for (const std::string relative : {"icons", "./icons", "../tmp"})
    EXPECT_EQ(icon_dir_of(relative).error().message, "the tray's icon folder must be an absolute path") << relative;
  using namespace std::string_literals;
  EXPECT_EQ(icon_dir_of("/tmp/a\0/../../etc"s).error().message,
            "the tray's icon folder must not hold a NUL character");
}

}  // namespace
