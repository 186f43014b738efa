#include <fcntl.h>
#include <gtest/gtest.h>

#include "platform/common/fd.h"
#include "platform/common/utf8.h"
#include "platform/plugins/updater/minisign.h"
#include "tests/updater/fixtures.h"

namespace plugins::updater {
namespace {

using updater_test::Keys;
using updater_test::TempDir;
using updater_test::kName;
using updater_test::write_file;

constexpr const char* kGood = "timestamp:1765000000\tfile:velmot-desktop-linux-x86_64 version:0.8.0";

class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new Keys;
    other_keys_ = new Keys;
    files_ = new TempDir;
    write_file(files_->path / kName, std::string(3 << 16, 'x') + "the release");
    write_file(files_->path / "other", "another build");
    write_file(files_->path / "empty", "");
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_keys_;
    delete files_;
  }

  static vel::Status verify(const std::string& key, const std::string& signature, const char* file = kName) {
    vel::Fd fd(::open((files_->path / file).c_str(), O_RDONLY | O_CLOEXEC));
    return verify_release(key, signature, fd.get(), "0.8.0", kName);
  }
  static std::string sign(const char* file, const std::string& comment, bool legacy = false) {
    return keys_->sign(files_->path / file, comment, legacy);
  }

  static Keys* keys_;
  static Keys* other_keys_;
  static TempDir* files_;
};
Keys* Minisign::keys_ = nullptr;
Keys* Minisign::other_keys_ = nullptr;
TempDir* Minisign::files_ = nullptr;

TEST_F(Minisign, AcceptsBothFormsOfTheRightSignature) {
  EXPECT_TRUE(verify(keys_->configured, sign(kName, kGood)));
  EXPECT_TRUE(verify(keys_->configured, sign(kName, kGood, true)));
  // No chunk at all: the legacy form has nothing to map.
  const std::string empty = "file:velmot-desktop-linux-x86_64 version:0.8.0";
  EXPECT_TRUE(verify(keys_->configured, keys_->sign(files_->path / "empty", empty), "empty"));
  EXPECT_TRUE(verify(keys_->configured, keys_->sign(files_->path / "empty", empty, true), "empty"));
  // A signature file with Windows line ends and no final line break.
  std::string crlf;
  for (char c : sign(kName, kGood)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(verify(keys_->configured, crlf.substr(0, crlf.size() - 2)));
}

// The layouts of a signature file that minisign itself verifies, and the ones it refuses: we
// judge each as `minisign -V` does.
TEST_F(Minisign, AcceptsTheLayoutsMinisignAccepts) {
  const std::string good = sign(kName, kGood);
  std::vector<std::string> lines;
  for (auto line : vel::split_lines(good)) lines.emplace_back(line);
  ASSERT_EQ(lines.size(), 4u);
  const auto joined = [&](const std::string& end, const std::string& after = "") {
    std::string text;
    for (const auto& l : lines) text += l + end;
    return text + after;
  };
  struct Case {
    const char* what;
    std::string signature;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"a trailing blank line", joined("\n", "\n"), true},
      {"several trailing blank lines", joined("\n", "\n\n\n"), true},
      {"Windows line ends and a blank line", joined("\r\n", "\r\n"), true},
      {"mixed line ends after the last line", joined("\n", "\r\n\n"), true},
      {"carriage returns before line feeds", lines[0] + "\r\r\n" + lines[1] + "\r\n" + lines[2] + "\r\r\n" + lines[3] + "\r\r\r\n\r\r\n", true},
      {"a blank line first", "\n" + joined("\n"), false},
      {"a blank line inside", lines[0] + "\n\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n", false},
      {"a blank after the signature line", lines[0] + "\n" + lines[1] + " \n" + lines[2] + "\n" + lines[3] + "\n", false},
  };
  for (const auto& c : cases) {
    write_file(files_->path / "layout.minisig", c.signature);
    auto real = process::run({.program = "/usr/bin/minisign",
                              .args = {"-V", "-q", "-p", (keys_->dir.path / "k.pub").string(), "-m",
                                       (files_->path / kName).string(), "-x", (files_->path / "layout.minisig").string()},
                              .input = std::string()});
    ASSERT_TRUE(real) << c.what;
    EXPECT_EQ(real->success(), c.valid) << c.what << ": minisign itself";
    auto ours = verify(keys_->configured, c.signature);
    EXPECT_EQ(ours.has_value(), c.valid) << c.what << ": " << (ours ? "" : ours.error().message);
  }
}

TEST_F(Minisign, RefusesEveryDoubt) {
  const std::string good = sign(kName, kGood);
  // The trusted comment edited after signing, so that it names a newer version.
  std::string retagged = good;
  retagged.replace(retagged.find("version:0.8.0"), 13, "version:0.9.0");
  const auto key_id = [](const std::string& configured) {
    auto key = read_public_key(configured);
    return key ? key_id_text(key->key_id) : std::string("?");
  };
  std::string bad_alg = good;
  bad_alg[good.find('\n') + 2] = 'X';  // the algorithm bytes now read "EE"

  struct Case {
    const char* what;
    std::string key, signature;
    const char* file;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"another file", keys_->configured, sign("other", kGood), kName,
       "the signature does not match the downloaded file"},
      {"another file, legacy", keys_->configured, sign("other", kGood, true), kName,
       "the signature does not match the downloaded file"},
      {"an older version", keys_->configured, sign(kName, "file:velmot-desktop-linux-x86_64 version:0.7.9"), kName,
       "the signature is for version 0.7.9, not 0.8.0"},
      {"another file name", keys_->configured, sign(kName, "file:velmot-desktop version:0.8.0"), kName,
       "the signature is for the file velmot-desktop, not velmot-desktop-linux-x86_64"},
      {"no version", keys_->configured, sign(kName, "timestamp:1 file:velmot-desktop-linux-x86_64"), kName,
       "the trusted comment names no version"},
      {"no file (minisign's default comment)", keys_->configured, sign(kName, "timestamp:1 version:0.8.0"), kName,
       "the trusted comment names no file"},
      {"two versions", keys_->configured, sign(kName, std::string(kGood) + " version:0.7.0"), kName,
       "the trusted comment names more than one version"},
      {"a version with a suffix", keys_->configured,
       sign(kName, "file:velmot-desktop-linux-x86_64 version:0.8.0-rc.1"), kName,
       "the signature is for version 0.8.0-rc.1, not 0.8.0"},
      {"a retagged comment", keys_->configured, retagged, kName, "the trusted comment's signature does not match"},
      {"another key", other_keys_->configured, good, kName,
       "the signature was made with another key (key id " + key_id(keys_->configured) + ", expected " +
           key_id(other_keys_->configured) + ")"},
      {"an empty key", "", good, kName, "no public key is configured"},
      {"a blank key", " \n", good, kName, "no public key is configured"},
      {"a key that is not base64", "not base64!", good, kName, "the configured public key is not a minisign public key"},
      {"the bare key line", "RWSuQoqyu0Uqd2ZchKsYd52QflQb+dLsVexj9KlVVUXXHoc7PtoYJxdx", good, kName,
       "the configured public key is not a minisign public key"},
      {"an empty signature", keys_->configured, "", kName, "the signature is not a minisign signature"},
      {"three lines", keys_->configured, good.substr(0, good.rfind('\n', good.size() - 2) + 1), kName,
       "the signature is not a minisign signature"},
      // minisign -V ignores what follows the four lines; a release of ours holds nothing there.
      {"a line too many", keys_->configured, good + "extra\n", kName, "the signature is not a minisign signature"},
      {"a line of blanks too many", keys_->configured, good + " \n", kName, "the signature is not a minisign signature"},
      {"another algorithm", keys_->configured, bad_alg, kName, "the signature is not a minisign signature"},
      {"a shortened signature line", keys_->configured,
       std::string(good).erase(good.find('\n') + 10, 4), kName, "the signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto verified = verify(c.key, c.signature, c.file);
    ASSERT_FALSE(verified) << c.what;
    EXPECT_EQ(verified.error().message, "Update signature rejected: " + c.reason) << c.what;
  }
}

}  // namespace
}  // namespace plugins::updater
