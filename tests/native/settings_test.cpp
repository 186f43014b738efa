#include "src/settings.h"

#include <gtest/gtest.h>

#include "tests/native/fixtures.h"

namespace {

using fixtures::read_file;
using fixtures::TempDir;
using fixtures::write_file;
namespace fs = std::filesystem;

const char* kId = "com.dranvik.velmot-desktop";

struct Store {
  TempDir tmp;
  fs::path dir = tmp.path / "share" / kId;
  fs::path file = dir / "settings.json";

  void put(const std::string& bytes) {
    fs::create_directories(dir);
    write_file(file, bytes);
  }
  std::string contents() const { return read_file(file).value_or("<no file>"); }
};

TEST(Settings, FirstWritesCreateTheDirectoryAndTheExactFile) {
  const std::string four_lines = "{\n  \"staging_mode\": true,\n  \"wsl_distro\": \"Ubuntu\"\n}";
  for (bool distro_first : {true, false}) {
    SCOPED_TRACE(distro_first);
    Store s;
    EXPECT_EQ(settings::get_wsl_distro(s.dir), std::nullopt);
    EXPECT_FALSE(settings::get_staging_mode(s.dir));
    if (distro_first) {
      ASSERT_TRUE(settings::set_wsl_distro(s.dir, "Ubuntu"));
      EXPECT_EQ(s.contents(), "{\n  \"wsl_distro\": \"Ubuntu\"\n}");
      ASSERT_TRUE(settings::set_staging_mode(s.dir, true));
    } else {
      ASSERT_TRUE(settings::set_staging_mode(s.dir, true));
      EXPECT_EQ(s.contents(), "{\n  \"staging_mode\": true\n}");
      ASSERT_TRUE(settings::set_wsl_distro(s.dir, "Ubuntu"));
    }
    EXPECT_EQ(s.contents(), four_lines);
    EXPECT_EQ(settings::get_wsl_distro(s.dir), "Ubuntu");
    EXPECT_TRUE(settings::get_staging_mode(s.dir));
    // Nothing but the file is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(s.dir), {}), 1);
  }
}

TEST(Settings, FalseAndEmptyTextAreStoredValues) {
  Store s;
  ASSERT_TRUE(settings::set_staging_mode(s.dir, true));
  ASSERT_TRUE(settings::set_staging_mode(s.dir, false));
  ASSERT_TRUE(settings::set_wsl_distro(s.dir, ""));
  EXPECT_EQ(s.contents(), "{\n  \"staging_mode\": false,\n  \"wsl_distro\": \"\"\n}");
  EXPECT_EQ(settings::get_wsl_distro(s.dir), "");
  EXPECT_FALSE(settings::get_staging_mode(s.dir));
}

TEST(Settings, MembersOfTheWrongTypeReadAsAbsent) {
  const char* documents[] = {
      R"({"wsl_distro": 5, "staging_mode": "true"})",
      R"({"wsl_distro": true, "staging_mode": 1})",
      R"({"wsl_distro": null, "staging_mode": null})",
      R"({"wsl_distro": ["Ubuntu"], "staging_mode": [true]})",
      R"({"wsl_distro": {"name": "Ubuntu"}, "staging_mode": {}})",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    Store s;
    s.put(document);
    EXPECT_EQ(settings::get_wsl_distro(s.dir), std::nullopt);
    EXPECT_FALSE(settings::get_staging_mode(s.dir));
  }
}

// Unparsable files and valid documents that are no object read as they are (or as an empty
// object), the getters answer null and false, and the next write keeps only the key written.
TEST(Settings, UnusableDocumentsAreReplacedByTheNextWrite) {
  const std::string deep_open(127, '['), deep_close(127, ']');  // 128 levels with the object
  const struct {
    std::string bytes;
    json::Value reads_as;
  } cases[] = {
      {"", json::Value::object()},
      {"// settings\n{\"staging_mode\": true}", json::Value::object()},
      {"{\"staging_mode\": true,}", json::Value::object()},
      {"{\"staging_mode\": true} x", json::Value::object()},
      {"\xEF\xBB\xBF{\"staging_mode\": true}", json::Value::object()},
      {"{\"staging_mode\": true, \"wsl_distro\": \"\xFF\"}", json::Value::object()},
      {"{\"staging_mode\": true, \"a\": \"x\"}\xC3", json::Value::object()},
      {"{\"staging_mode\": true, \"a\": " + deep_open + deep_close + "}", json::Value::object()},
      {"null", nullptr},
      {" [true] ", json::Value::array({true})},
      {"\"staging_mode\"", "staging_mode"},
      {"1.5", 1.5},
      {"true", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Store s;
    s.put(c.bytes);
    EXPECT_EQ(settings::read_settings(s.dir), c.reads_as);
    EXPECT_FALSE(settings::get_staging_mode(s.dir));
    EXPECT_EQ(settings::get_wsl_distro(s.dir), std::nullopt);
    ASSERT_TRUE(settings::set_wsl_distro(s.dir, "Debian"));
    EXPECT_EQ(s.contents(), "{\n  \"wsl_distro\": \"Debian\"\n}");
  }
}

TEST(Settings, NestingUpTo127LevelsIsAccepted) {
  Store s;
  // The object itself is the first level.
  s.put("{\"staging_mode\": true, \"a\": " + std::string(126, '[') + std::string(126, ']') + "}");
  EXPECT_TRUE(settings::get_staging_mode(s.dir));
}

TEST(Settings, OtherMembersSurviveSortedAndReformatted) {
  Store s;
  s.put("{\"zeta\":[1,{\"b\":\"\\u00e9\",\"a\":[]},{}],\"wsl_distro\":7,\"Alpha\":null,\"\xC3\xA9t\xC3\xA9\":false}");
  ASSERT_TRUE(settings::set_staging_mode(s.dir, true));
  EXPECT_EQ(s.contents(),
            "{\n"
            "  \"Alpha\": null,\n"
            "  \"staging_mode\": true,\n"
            "  \"wsl_distro\": 7,\n"
            "  \"zeta\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": [],\n"
            "      \"b\": \"\xC3\xA9\"\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"\xC3\xA9t\xC3\xA9\": false\n"
            "}");
}

TEST(Settings, DistroTextsAreEscapedOnlyWhereJsonRequires) {
  Store s;
  const std::string distro = "\xC3\x9C" "buntu \xE2\x80\x94 \"22\"\t\\\n\x01\x1F/";
  ASSERT_TRUE(settings::set_wsl_distro(s.dir, distro));
  EXPECT_EQ(s.contents(), "{\n  \"wsl_distro\": \"\xC3\x9C" "buntu \xE2\x80\x94 \\\"22\\\"\\t\\\\\\n\\u0001\\u001f/\"\n}");
  EXPECT_EQ(settings::get_wsl_distro(s.dir), distro);
}

TEST(Settings, FailuresToWrite) {
  {
    // A regular file where the application-data directory belongs.
    TempDir tmp;
    write_file(tmp.path / kId, "not a directory");
    EXPECT_EQ(settings::set_wsl_distro(tmp.path / kId, "x").error().message, "File exists (os error 17)");
    EXPECT_EQ(settings::set_staging_mode(tmp.path / kId, true).error().message, "File exists (os error 17)");
    EXPECT_EQ(settings::get_wsl_distro(tmp.path / kId), std::nullopt);
    EXPECT_FALSE(settings::get_staging_mode(tmp.path / kId));
    EXPECT_EQ(read_file(tmp.path / kId), "not a directory");
  }
  {
    // ... or further up the path.
    TempDir tmp;
    write_file(tmp.path / "share", "");
    EXPECT_EQ(settings::set_wsl_distro(tmp.path / "share" / kId, "x").error().message, "Not a directory (os error 20)");
  }
  {
    // A directory where the file belongs.
    Store s;
    fs::create_directories(s.file);
    EXPECT_EQ(settings::read_settings(s.dir), json::Value::object());
    EXPECT_EQ(settings::set_staging_mode(s.dir, true).error().message, "Is a directory (os error 21)");
  }
  {
    settings::DataDir none;
    EXPECT_EQ(settings::settings_path(none).error().message, "no app data dir");
    EXPECT_EQ(settings::set_wsl_distro(none, "x").error().message, "no app data dir");
    EXPECT_EQ(settings::set_staging_mode(none, false).error().message, "no app data dir");
    EXPECT_EQ(settings::read_settings(none), json::Value::object());
    EXPECT_EQ(settings::get_wsl_distro(none), std::nullopt);
    EXPECT_FALSE(settings::get_staging_mode(none));
  }
}

// A write that cannot complete (here the file-size limit stands in for a full disk) must leave
// the previous file whole, with no stray temporary file beside it.
TEST(Settings, AFailedWriteLeavesTheOldFileIntact) {
  Store s;
  ASSERT_TRUE(settings::set_wsl_distro(s.dir, "Ubuntu"));
  ASSERT_TRUE(settings::set_staging_mode(s.dir, true));
  fs::permissions(s.file, fs::perms::owner_read | fs::perms::owner_write);
  const std::string before = s.contents();

  auto result =
      fixtures::with_file_size_limit(64, [&] { return settings::set_wsl_distro(s.dir, std::string(4096, 'x')); });

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "File too large (os error 27)");
  EXPECT_EQ(s.contents(), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(s.dir), {}), 1);

  // The next successful write keeps the permissions the user gave the file.
  ASSERT_TRUE(settings::set_wsl_distro(s.dir, "Debian"));
  EXPECT_EQ(fs::status(s.file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
