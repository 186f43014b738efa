// The tool's argument lists and the configuration file written for them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/server/command_handler.h"

namespace {

namespace fs = std::filesystem;
using server::build_args_with_tempfile;

class BuildArgs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "args-test-XXXXXX").string();
    tmp_ = ::mkdtemp(pattern.data());
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1); else ::unsetenv("TMPDIR");
    fs::remove_all(tmp_);
  }
  static json::Value body(const char* text) { return *json::parse(text); }
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator())); }

  fs::path tmp_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(BuildArgs, ArgumentListsAndFiles) {
  struct Case {
    std::string command;
    const char* body;
    std::vector<std::string> args;  // "FILE" stands for the configuration file's path
    std::optional<std::string> file;  // content, or no directory at all
    bool read_back;
  };
  const std::vector<Case> cases = {
      {"test", R"({"config": {"a": 1}})", {"test"}, std::nullopt, false},
      {"init", "{}", {"init", "-p", "FILE", "--skipBanner"}, "[]", true},
      {"init", R"({"includeSensitive": true, "config": 5})", {"init", "-p", "FILE", "--skipBanner", "--includeSensitive"}, "[]", true},
      {"init", R"({"includeSensitive": "true"})", {"init", "-p", "FILE", "--skipBanner"}, "[]", true},
      {"init", R"([true])", {"init", "-p", "FILE", "--skipBanner"}, "[]", true},
      {"import", R"({"config": {}, "type": "aws_specific", "resourceTypes": ["a", 1, "b"]})",
       {"import", "a", "b", "--updateExisting", "-p", "FILE"}, "{}", true},
      {"import", R"({"config": [], "type": "_specific", "resourceTypes": ["", "x", "x"]})",
       {"import", "", "x", "x", "--updateExisting", "-p", "FILE"}, "[]", true},
      {"refresh", R"({"config": null, "type": "specific", "resourceTypes": ["a"]})", {"refresh", "-p", "FILE"}, "null", true},
      {"refresh", R"({"config": 1, "type": "x_Specific", "resourceTypes": ["a"]})", {"refresh", "-p", "FILE"}, "1", true},
      {"refresh", R"({"config": 1, "type": "x_specific", "resourceTypes": "a"})", {"refresh", "-p", "FILE"}, "1", true},
      {"refresh", R"({"config": 1, "type": "x_specific", "resourceTypes": ["r"]})", {"refresh", "r", "-p", "FILE"}, "1", true},
      {"apply", R"({"config": {"b": 1, "a": {"d": [], "c": true}}, "type": "x_specific", "resourceTypes": ["r"]})",
       {"apply", "-p", "FILE"}, "{\n  \"a\": {\n    \"c\": true,\n    \"d\": []\n  },\n  \"b\": 1\n}", false},
      {"Test", R"({"config": "s\u00e9\n"})", {"Test", "-p", "FILE"}, "\"s\xc3\xa9\\n\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body);
    auto prepared = build_args_with_tempfile(c.command, body(c.body));
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(prepared->read_back, c.read_back);
    if (!c.file) {
      EXPECT_FALSE(prepared->temp_dir);
      EXPECT_EQ(prepared->args, c.args);
      EXPECT_EQ(entries(), 0u);
      continue;
    }
    ASSERT_TRUE(prepared->temp_dir);
    const fs::path dir = *prepared->temp_dir;
    EXPECT_EQ(dir.parent_path(), tmp_);
    const std::string name = dir.filename().string();
    EXPECT_EQ(name.rfind("velmot-", 0), 0u) << name;
    EXPECT_EQ(name.size(), 7u + 36u) << name;
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::vector<std::string> expected = c.args;
    for (auto& a : expected)
      if (a == "FILE") a = (dir / "velmot.jsonc").string();
    EXPECT_EQ(prepared->args, expected);
    EXPECT_EQ(read(dir / "velmot.jsonc"), *c.file);
    fs::remove_all(dir);
  }
}

TEST_F(BuildArgs, FailuresAndWhatTheyLeave) {
  // Without config nothing is made; a name that differs only in letter case is just another name.
  for (const char* command : {"apply", "Init", "import"}) {
    for (const char* text : {"{}", "[]", "\"config\""}) {
      auto prepared = build_args_with_tempfile(command, body(text));
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error().message, std::string("missing 'config' in body for command '") + command + "'");
    }
  }
  EXPECT_EQ(entries(), 0u);

  // Missing parents are made; a parent that is a file is a clear failure.
  ::setenv("TMPDIR", (tmp_ / "a" / "b").c_str(), 1);
  auto nested = build_args_with_tempfile("init", body("{}"));
  ASSERT_TRUE(nested) << nested.error().message;
  EXPECT_EQ(nested->temp_dir->parent_path(), tmp_ / "a" / "b");

  std::ofstream(tmp_ / "file") << "x";
  ::setenv("TMPDIR", (tmp_ / "file").c_str(), 1);
  for (const char* command : {"init", "apply"}) {
    auto prepared = build_args_with_tempfile(command, body(R"({"config": 1})"));
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().message, "failed to create temp dir: Not a directory (os error 20)");
  }
}

}  // namespace
