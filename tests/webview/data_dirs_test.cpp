// The web views' own data (cookies, local storage, caches) is the user's alone: the
// application's data and cache folders are made owner-only, or narrowed when they exist wider.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/webview/fixture.h"

namespace webview_test {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(DataFolders, AreTheUsersAlone) {
  std::string pattern = (fs::temp_directory_path() / "data-dirs-XXXXXX").string();
  const fs::path home = ::mkdtemp(pattern.data());
  const fs::path data = home / "share" / "com.example.webview-test";
  const fs::path cache = home / "cache" / "com.example.webview-test";
  fs::create_directories(cache);
  ::chmod(cache.c_str(), 0755);  // as an earlier version left it
  ::setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);

  Harness h;
  h.grant("plugin:test|done", {Harness::local()});
  h.assets["/index.html"] = Harness::page("document.cookie = 'a=b';");
  h.run([](const webview::AppHandle& app) { return built(app.build_window(window("main", "index.html"))); });

  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(cache), 0700u);
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
}  // namespace webview_test
