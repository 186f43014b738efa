// The self-update engine and check_for_updates against a local HTTPS release host, with keys
// and signatures made by minisign at test time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/plugins/updater/manifest.h"
#include "platform/plugins/updater/updater.h"
#include "src/commands/updater.h"
#include "tests/fixtures/https_host.h"
#include "tests/updater/fixtures.h"

namespace plugins::updater {
namespace {

using json = nlohmann::json;
using updater_test::fs::path;
using updater_test::Keys;
using updater_test::read_file;
using updater_test::TempDir;
using updater_test::kName;
using updater_test::write_file;

TEST(UpdatePercent, DividesFirstAndSaturates) {
  struct Case {
    uint64_t received;
    std::optional<uint64_t> total;
    int percent;
  };
  const std::vector<Case> cases = {
      {29, 100, 28},  // 0.29 * 100.0 is just below 29
      {50, 100, 50},  {100, 100, 100}, {101, 100, 101}, {300, 100, 255},
      {5, std::nullopt, 0}, {0, std::nullopt, 0},
      {1, 0, 255},  // any byte over a total of 0
      {0, 0, 0},    // 0 / 0
      {UINT64_MAX, 1, 255},
      {1, UINT64_MAX, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(commands::updater::percent(c.received, c.total), c.percent)
        << c.received << " of " << (c.total ? std::to_string(*c.total) : "none");
}

TEST(ReleaseManifest, ReadsOurFormatAndNamesWhatIsWrong) {
  const json good = {{"version", "0.8.0"},
                     {"pub_date", "2026-12-01T10:00:00Z"},
                     {"notes", "Faster"},
                     {"platforms",
                      {{"linux-x86_64", {{"url", "https://host/files/velmot-desktop-linux-x86_64"}, {"signature", "sig"}}}}}};
  auto release = read_manifest(good.dump());
  ASSERT_TRUE(release) << release.error().message;
  EXPECT_EQ(release->version, "0.8.0");
  EXPECT_EQ(release->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(release->notes, "Faster");
  EXPECT_EQ(release->file_name, kName);
  EXPECT_EQ(release->signature, "sig");

  const auto with = [&](const std::string& pointer, json value) {
    json m = good;
    const json::json_pointer at(pointer);
    if (value.is_discarded()) m[at.parent_pointer()].erase(at.back());
    else m[at] = std::move(value);
    return m.dump();
  };
  const json gone = json(json::value_t::discarded);
  struct Case {
    std::string text, reason;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1]", "expected an object"},
      {with("/version", gone), "missing field `version`"},
      {with("/version", 8), "`version` must be a string"},
      {with("/version", "v0.8.0"), "`version` is not a semantic version: "},
      {with("/notes", json::array()), "`notes` must be a string"},
      {with("/platforms", gone), "missing field `platforms`"},
      {with("/platforms", json::object({{"darwin-aarch64", good["platforms"]["linux-x86_64"]}})),
       "no release for linux-x86_64"},
      {with("/platforms/linux-x86_64/url", "http://host/files/a"), "`platforms.linux-x86_64.url` must be an https URL"},
      {with("/platforms/linux-x86_64/url", "https://host/files/"), "`platforms.linux-x86_64.url` names no file"},
      {with("/platforms/linux-x86_64/url", "https://"), "`platforms.linux-x86_64.url` is not a URL: "},
      {with("/platforms/linux-x86_64/signature", nullptr), "missing field `platforms.linux-x86_64.signature`"},
      {with("/platforms/linux-x86_64/signature", ""), "`platforms.linux-x86_64.signature` is empty"},
  };
  for (const auto& c : cases) {
    auto read = read_manifest(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().message.starts_with("Invalid release manifest: " + c.reason))
        << c.text << " -> " << read.error().message;
  }
}

TEST(UpdaterConfig, RefusesWhatItCannotTrust) {
  const auto create = [](std::vector<std::string> endpoints, std::string version = "0.7.0") {
    return Updater::create({.endpoints = std::move(endpoints), .pubkey = "k", .current_version = version,
                            .target = "/nonexistent/app"});
  };
  EXPECT_TRUE(create({"https://localhost:1/latest.json"}));
  EXPECT_EQ(create({}).error().message, "The updater is not configured: no endpoint is configured");
  EXPECT_EQ(create({"http://localhost:1/latest.json"}).error().message,
            "The updater is not configured: the endpoint http://localhost:1/latest.json is not an https URL");
  EXPECT_EQ(create({"https://localhost:1/x"}, "seven").error().message,
            "The updater is not configured: the version seven is not a semantic version");
  Config config;
  EXPECT_EQ(read_section(nullptr, config).error().message,
            "The updater is not configured: the \"updater\" section is missing");
  EXPECT_EQ(read_section({{"endpoints", "https://x"}, {"pubkey", "k"}}, config).error().message,
            "The updater is not configured: `endpoints` must be a list of URLs");
  ASSERT_TRUE(read_section({{"endpoints", {"https://x"}}, {"pubkey", ""}}, config));
  EXPECT_EQ(config.endpoints, std::vector<std::string>{"https://x"});
}

// A release host with a manifest, a signed release file and a scratch copy of an executable to
// replace.
class SelfUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new Keys;
    other_keys_ = new Keys;
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_keys_;
  }

  void SetUp() override {
    write_file(target_, old_build_);
    ::chmod(target_.c_str(), 0751);
    publish(release_bytes_);
  }

  std::string url(const std::string& p) const { return host_.url(p); }

  // Puts `bytes` on the host as the release, signed for version and file name, and the manifest.
  void publish(const std::string& bytes, const std::string& version = "0.8.0", const std::string& signature = "") {
    write_file(release_path_, bytes);
    std::string sig = signature;
    if (sig.empty()) sig = keys_->sign(release_path_, "timestamp:1 file:" + std::string(kName) + " version:" + version);
    manifest({{"version", version},
              {"notes", "notes"},
              {"platforms", {{"linux-x86_64", {{"url", url("/files/" + std::string(kName))}, {"signature", sig}}}}}});
  }
  void manifest(const json& m) {
    write_file(root_.path / "latest.json", m.dump());
    serve();
  }
  // How the release file is answered (the host's route options).
  void route(const json& r) {
    release_route_ = r;
    serve();
  }
  void serve() const {
    json release = release_route_;
    release["file"] = release_path_.string();
    host_.set_routes({{"/channels/stable/latest.json", {{"file", (root_.path / "latest.json").string()}}},
                      {"/files/" + std::string(kName), release}});
  }

  Config config() const {
    return {.endpoints = {url("/channels/stable/latest.json")}, .pubkey = keys_->configured,
            .current_version = "0.7.0", .target = target_, .extra_ca_file = VELMOT_TLS_DIR "/localhost.crt"};
  }

  struct Run {
    vel::Status status;
    std::vector<std::pair<std::string, json>> events;
    std::vector<int> percents() const {
      std::vector<int> out;
      for (const auto& [name, payload] : events)
        if (name == "update://progress") out.push_back(payload["percent"].get<int>());
      return out;
    }
    bool has(const std::string& name) const {
      return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.first == name; });
    }
  };
  Run run(const Config& c) const {
    Run r;
    r.status = commands::updater::run(Updater::create(c), [&r](const std::string& name, const json& payload) {
      r.events.emplace_back(name, payload);
    });
    return r;
  }
  Run run() const { return run(config()); }

  // The target as it was, and nothing left beside it.
  void expect_untouched() const {
    EXPECT_EQ(read_file(target_), old_build_);
    struct stat st {};
    ::stat(target_.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(std::distance(updater_test::fs::directory_iterator(install_.path), {}), 1);
  }

  static Keys* keys_;
  static Keys* other_keys_;
  TempDir root_;
  test_host::HttpsHost host_{root_.path / "routes.json"};
  path release_path_ = root_.path / kName;
  json release_route_ = json::object();
  TempDir install_;
  path target_ = install_.path / "velmot-desktop";
  const std::string old_build_ = "#!/bin/sh\necho 0.7.0\n";
  const std::string release_bytes_ = std::string(1000, 'n');
};
Keys* SelfUpdate::keys_ = nullptr;
Keys* SelfUpdate::other_keys_ = nullptr;

TEST_F(SelfUpdate, NothingNewerIsNoOfferAndNoEvent) {
  for (const char* version : {"0.7.0", "0.6.9", "0.7.0-rc.1", "0.7.0+build.5"}) {
    publish(release_bytes_, version);
    Run r = run();
    EXPECT_TRUE(r.status) << version << ": " << r.status.error().message;
    EXPECT_TRUE(r.events.empty()) << version;
  }
  expect_untouched();
}

TEST_F(SelfUpdate, InstallsANewerReleaseInPlaceKeepingItsMode) {
  Run r = run();
  ASSERT_TRUE(r.status) << r.status.error().message;
  const std::vector<std::pair<std::string, json>> expected = {
      {"update://available", {{"version", "0.8.0"}}}, {"update://progress", {{"percent", 100}}},
      {"update://ready", json::object()}};
  EXPECT_EQ(r.events, expected);
  EXPECT_EQ(read_file(target_), release_bytes_);
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(std::distance(updater_test::fs::directory_iterator(install_.path), {}), 1);
}

TEST_F(SelfUpdate, ProgressFollowsTheChunks) {
  publish(std::string(100, 'p'));
  route({{"chunks", {29, 71}}});
  Run r = run();
  ASSERT_TRUE(r.status) << r.status.error().message;
  EXPECT_EQ(r.percents(), (std::vector<int>{28, 100}));
  EXPECT_EQ(r.events.back().first, "update://ready");

  // Without a length every chunk says 0.
  route({{"chunks", {10, 10}}, {"length", "none"}, {"chunked", true}});
  r = run();
  ASSERT_TRUE(r.status) << r.status.error().message;
  EXPECT_EQ(r.percents(), (std::vector<int>{0, 0, 0}));  // 10, 10 and the rest (80)
  EXPECT_EQ(r.events.back().first, "update://ready");

  // An empty release: no chunk, then ready.
  publish("");
  route(json::object());
  r = run();
  ASSERT_TRUE(r.status) << r.status.error().message;
  EXPECT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events.back().first, "update://ready");
  EXPECT_EQ(read_file(target_), "");
}

TEST_F(SelfUpdate, ACutTransferIsNotReadyAndInstallsNothing) {
  publish(std::string(100, 'c'));
  route({{"chunks", {20, 20}}, {"cut_after", 40}});
  Run r = run();
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().message.starts_with("Could not download the update: ")) << r.status.error().message;
  EXPECT_TRUE(r.has("update://available"));
  EXPECT_FALSE(r.has("update://ready"));
  expect_untouched();

  // Without a length the body ends with the connection: one cut under TLS is no end.
  route({{"chunks", {20, 20}}, {"length", "none"}, {"cut_after", 40}});
  r = run();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message,
            "Could not download the update: transfer closed without a TLS close_notify: the body may be incomplete");
  EXPECT_FALSE(r.has("update://ready"));
  expect_untouched();

  route({{"status", 404}});
  r = run();
  EXPECT_EQ(r.status.error().message, "Could not download the update: the release host answered 404 Not Found");
  expect_untouched();
}

// A release host that sends a byte now and then never stalls, so only the check's own deadline
// ends the wait.
TEST_F(SelfUpdate, ATricklingManifestFailsAtItsDeadline) {
  EXPECT_EQ(Config{}.manifest_deadline, download::kAnswerDeadline);
  host_.set_routes({{"/channels/stable/latest.json", {{"file", (root_.path / "latest.json").string()}, {"trickle", 0.4}}}});
  Config cfg = config();
  cfg.manifest_deadline = std::chrono::seconds(2);
  Run r = run(cfg);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message, "Could not fetch the release manifest: no complete answer within 2 seconds");
  EXPECT_TRUE(r.events.empty());
  expect_untouched();
}

// Behind an HTTPS proxy the check, the progress and the host's errors are what they are
// without one.
TEST_F(SelfUpdate, ThroughAConnectProxyReportsAsWithout) {
  test_host::ConnectProxy proxy(root_.path / "proxy.log");
  const auto through = proxy.use();
  publish(std::string(100, 'p'));
  route({{"chunks", {29, 71}}});
  Run r = run();
  ASSERT_TRUE(r.status) << r.status.error().message;
  EXPECT_EQ(r.events.front(), (std::pair<std::string, json>("update://available", {{"version", "0.8.0"}})));
  EXPECT_EQ(r.percents(), (std::vector<int>{28, 100}));
  EXPECT_EQ(r.events.back().first, "update://ready");
  EXPECT_EQ(read_file(target_), std::string(100, 'p'));

  route({{"status", 404}});
  r = run();
  EXPECT_EQ(r.status.error().message, "Could not download the update: the release host answered 404 Not Found");
  Config cfg = config();
  cfg.endpoints = {url("/channels/beta/latest.json")};
  EXPECT_EQ(run(cfg).status.error().message,
            "Could not fetch the release manifest: the endpoint answered 404 Not Found");
  EXPECT_GE(proxy.targets().size(), 5u);
}

TEST_F(SelfUpdate, AReleaseThatFailsItsCheckIsReadyThenRefused) {
  write_file(root_.path / "unsigned", "something else");
  const std::string other_file = keys_->sign(root_.path / "unsigned", "file:" + std::string(kName) + " version:0.8.0");
  write_file(release_path_, release_bytes_);
  const std::string other_key =
      other_keys_->sign(release_path_, "file:" + std::string(kName) + " version:0.8.0");
  const std::string old_version = keys_->sign(release_path_, "file:" + std::string(kName) + " version:0.7.5");
  struct Case {
    const char* what;
    std::string signature, pubkey, reason;
  };
  const std::vector<Case> cases = {
      {"another file", other_file, keys_->configured, "the signature does not match the downloaded file"},
      {"an older build's signature", old_version, keys_->configured, "the signature is for version 0.7.5, not 0.8.0"},
      {"another key", other_key, keys_->configured, "the signature was made with another key"},
      {"a malformed signature", "untrusted comment: x\nnope\n", keys_->configured,
       "the signature is not a minisign signature"},
      {"an empty key", "", "", "no public key is configured"},
  };
  for (const auto& c : cases) {
    publish(release_bytes_, "0.8.0", c.signature);
    Config cfg = config();
    cfg.pubkey = c.pubkey;
    Run r = run(cfg);
    ASSERT_FALSE(r.status) << c.what;
    EXPECT_TRUE(r.status.error().message.starts_with("Update signature rejected: " + c.reason))
        << c.what << ": " << r.status.error().message;
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back().first, "update://ready") << c.what;
    expect_untouched();
  }
}

TEST_F(SelfUpdate, AMalformedManifestOrEndpointIsAnError) {
  manifest({{"version", "0.8.0"}});
  EXPECT_EQ(run().status.error().message, "Invalid release manifest: missing field `platforms`");
  Config cfg = config();
  cfg.endpoints = {url("/channels/beta/latest.json")};
  EXPECT_EQ(run(cfg).status.error().message,
            "Could not fetch the release manifest: the endpoint answered 404 Not Found");
  expect_untouched();
}

// As root the folder's mode would not stop us, so the update then runs as nobody, who is given
// a copy of the trusted certificate: the build tree may lie in a folder only its owner can enter.
TEST_F(SelfUpdate, AnUnwritableTargetIsAnErrorAndStaysAsItWas) {
  TempDir readable;
  Config cfg = config();
  cfg.extra_ca_file = readable.path / "localhost.crt";
  updater_test::fs::copy_file(VELMOT_TLS_DIR "/localhost.crt", cfg.extra_ca_file);
  ::chmod(cfg.extra_ca_file.c_str(), 0644);
  ::chmod(readable.path.c_str(), 0755);
  ::chmod(install_.path.c_str(), 0555);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    Run r = run(cfg);
    const std::string text = r.status ? "ok" : r.status.error().message;
    (void)!write(pipe_fds[1], text.data(), text.size());
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(text, "Cannot update " + target_.string() +
                      ": no file can be written beside it (Permission denied (os error 13))");
  ::chmod(install_.path.c_str(), 0755);
  expect_untouched();
}

TEST_F(SelfUpdate, ALinkedTargetIsRefusedBeforeTheDownload) {
  const path real = install_.path / "real-build";
  updater_test::fs::rename(target_, real);
  updater_test::fs::create_symlink(real, target_);
  Run r = run();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message, "Cannot update " + target_.string() + ": it is not a regular file");
  EXPECT_EQ(read_file(root_.path / "routes.json.log"), "/channels/stable/latest.json\n");
  EXPECT_FALSE(r.has("update://progress"));
  EXPECT_EQ(read_file(real), old_build_);
}

// The release file of a download never outlives its run: neither one that an earlier run left
// behind nor one still running when the application ends.
TEST_F(SelfUpdate, PartialFilesAreRemoved) {
  const auto partial_files = [&] {
    std::vector<std::string> names;
    for (const auto& e : updater_test::fs::directory_iterator(install_.path))
      if (e.path().filename().string().starts_with(".velmot-desktop.update-")) names.push_back(e.path().filename());
    return names;
  };
  const path leftover = install_.path / ".velmot-desktop.update-Ab12Cd";
  const path unrelated = install_.path / ".velmot-desktop.update-kept-longer";
  write_file(leftover, "half a build");
  write_file(unrelated, "not ours");
  Run r = run();
  ASSERT_TRUE(r.status) << r.status.error().message;
  EXPECT_FALSE(updater_test::fs::exists(leftover));
  EXPECT_TRUE(updater_test::fs::exists(unrelated));
  updater_test::fs::remove(unrelated);

  // At exit, while the release is still arriving.
  write_file(target_, old_build_);
  auto updater = Updater::create(config());
  ASSERT_TRUE(updater) << updater.error().message;
  auto offer = updater->check();
  ASSERT_TRUE(offer && *offer);
  size_t before = 0, after = 0;
  auto downloaded = updater->download(**offer, [&](uint64_t, std::optional<uint64_t>) {
    before = partial_files().size();
    remove_partial_files();
    after = partial_files().size();
  }, {});
  EXPECT_EQ(before, 1u);
  EXPECT_EQ(after, 0u);
  if (downloaded) {
    EXPECT_FALSE(updater->install(std::move(*downloaded)));
  }
  expect_untouched();
}

TEST_F(SelfUpdate, TwoAtOnceRunTheirOwnCourse) {
  Run a, b;
  std::thread ta([&] { a = run(); });
  std::thread tb([&] { b = run(); });
  ta.join();
  tb.join();
  for (const Run* r : {&a, &b}) {
    ASSERT_TRUE(r->status) << r->status.error().message;
    EXPECT_EQ(r->events.size(), 3u);
  }
  EXPECT_EQ(read_file(target_), release_bytes_);
}

}  // namespace
}  // namespace plugins::updater
