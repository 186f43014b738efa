#include <gtest/gtest.h>

#include <chrono>

#include "src/settings.h"
#include "tests/native/fixtures.h"

namespace {

using namespace std::chrono_literals;
using fixtures::TempDir;
using fixtures::write_tool;
namespace fs = std::filesystem;

TEST(VelmotVersion, AnswersTheTrimmedOutputOfASuccessfulRun) {
  const struct {
    const char* body;
    std::optional<std::string> version;
  } cases[] = {
      {"printf '1.4.2\\n'", "1.4.2"},
      {"printf ' \\t1.4.2 (beta)\\r\\n\\n'", "1.4.2 (beta)"},
      {"printf 'velmot\\n1.4.2\\n'", "velmot\n1.4.2"},
      {"printf '\\342\\200\\2031.4\\302\\240'", "1.4"},                // Unicode spaces at both ends
      {"printf 'v\\377\\3561'", "v\xEF\xBF\xBD\xEF\xBF\xBD" "1"},  // invalid UTF-8
      {"printf 'warning\\n' >&2", ""},
      {"exit 0", ""},
      {"printf '1.4.2\\n'; exit 1", std::nullopt},
      {"printf '1.4.2\\n'; kill -KILL $$", std::nullopt},
      // The single argument, the null device as input and the inherited environment.
      {"[ \"$#\" = 1 ] && [ \"$1\" = --version ] && [ \"$(readlink /proc/self/fd/0)\" = /dev/null ] && "
       "printf \"$NATIVE_TEST_MARK\"",
       "mark"},
  };
  ::setenv("NATIVE_TEST_MARK", "mark", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TempDir tmp;
    EXPECT_EQ(settings::get_velmot_version(write_tool(tmp.path, c.body)), c.version);
  }
}

TEST(VelmotVersion, ToolsThatCannotRunAnswerNothing) {
  TempDir tmp;
  EXPECT_EQ(settings::get_velmot_version(tmp.path / "missing"), std::nullopt);
  fs::path tool = write_tool(tmp.path, "echo 1.0");
  fs::permissions(tool, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(settings::get_velmot_version(tool), std::nullopt);
  EXPECT_EQ(settings::get_velmot_version(tmp.path), std::nullopt);
}

TEST(VelmotVersion, AToolThatNeverExitsIsKilledAtTheTimeLimit) {
  TempDir tmp;
  // A child of the tool keeps the pipes open as well.
  fs::path tool = write_tool(tmp.path, "printf '1.0\\n'; sleep 60 & exec sleep 60");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(settings::get_velmot_version(tool, 500ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(VelmotInstalled, AnyFileStatusCounts) {
  TempDir tmp;
  fixtures::write_file(tmp.path / "plain", "");
  fs::create_directory(tmp.path / "dir");
  fs::create_symlink(tmp.path / "plain", tmp.path / "link");
  fs::create_symlink(tmp.path / "gone", tmp.path / "dangling");
  const struct {
    const char* name;
    bool installed;
  } cases[] = {{"plain", true}, {"dir", true}, {"link", true}, {"dangling", false}, {"missing", false}};
  for (const auto& c : cases) EXPECT_EQ(settings::is_velmot_installed(tmp.path / c.name), c.installed) << c.name;

  if (!fixtures::running_as_root()) {
    fs::create_directory(tmp.path / "locked");
    fixtures::write_file(tmp.path / "locked" / "velmot", "");
    fs::permissions(tmp.path / "locked", fs::perms::owner_read);
    EXPECT_FALSE(settings::is_velmot_installed(tmp.path / "locked" / "velmot"));
  }
}

}  // namespace
