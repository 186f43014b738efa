#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "src/server/auth.h"
#include "src/server/mod.h"

namespace {

TEST(TokenCheck, MatchesOnlyTheWholeTokenByteForByte) {
  const std::string token = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
  const struct {
    std::string offered;
    bool matches;
  } cases[] = {
      {token, true},
      {"Bearer " + token, false},
      {token + " ", false},
      {token.substr(0, 31), false},
      {token.substr(0, 31) + "6", false},
      {"abCdEfGhIjKlMnOpQrStUvWxYz012345", false},
      {"", false},
      {token + token, false},
  };
  for (const auto& c : cases) EXPECT_EQ(server::token_matches(c.offered, token), c.matches) << c.offered;
}

// resolve_velmot_bin looks at /usr/local/bin/velmot first; these cases are about the PATH search.
class ResolveVelmotBin : public testing::Test {
 protected:
  void SetUp() override {
    struct stat st{};
    if (::stat("/usr/local/bin/velmot", &st) == 0) GTEST_SKIP() << "/usr/local/bin/velmot exists here";
    dir_ = std::filesystem::temp_directory_path() / ("velmot-resolve-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    if (const char* p = std::getenv("PATH")) saved_path_ = p;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    ::setenv("PATH", saved_path_.c_str(), 1);
  }
  std::string make(const std::string& sub, bool executable, bool directory = false) {
    const auto d = dir_ / sub;
    std::filesystem::create_directories(d);
    const auto file = d / "velmot";
    if (directory) {
      std::filesystem::create_directories(file);
    } else {
      std::ofstream(file) << "#!/bin/sh\n";
      std::filesystem::permissions(file, executable ? std::filesystem::perms::owner_all : std::filesystem::perms::owner_read);
    }
    return d.string();
  }

  std::filesystem::path dir_;
  std::string saved_path_;
};

TEST_F(ResolveVelmotBin, TakesTheFirstExecutableRegularFileOnPath) {
  const auto plain = make("plain", false);
  const auto folder = make("folder", true, true);
  const auto good = make("good", true);
  const auto later = make("later", true);
  ::setenv("PATH", (dir_.string() + "/missing:" + plain + ":" + folder + ":" + good + "/:" + later).c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(server::resolve_velmot_bin(), good + "/velmot");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ResolveVelmotBin, WarnsAndFallsBackToTheBareName) {
  ::setenv("PATH", make("plain", false).c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(server::resolve_velmot_bin(), "velmot");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: 'velmot' binary not found\n");
}

}  // namespace
