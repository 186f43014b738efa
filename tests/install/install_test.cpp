// The installation procedure against a real local HTTPS release host serving archives made at
// test time, installing into a scratch prefix. A stand-in for sudo runs the copy as the test's
// own user (tests/fixtures/fake-sudo); the real sudo is exercised by sudo_test.py.
#include "src/commands/install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/common/utf8.h"
#include "platform/process/process.h"
#include "tests/fixtures/https_host.h"

namespace {

namespace fs = std::filesystem;
namespace install = commands::install;
using nlohmann::json;

// Fixture files live under the source tree named by the VELMOT_SOURCE_DIR macro, defined outside
// this file; the sudo replacement and the archive maker used below are taken from here.
const std::string kFixtures = std::string(VELMOT_SOURCE_DIR) + "/tests/fixtures";
// Each channel is asked for under its own directory, so a route set for one channel leaves the
// other unanswered (404).
const std::string kStablePath = "/channels/stable/velmot-linux-x64.tar.gz";
const std::string kBetaPath = "/channels/beta/velmot-linux-x64.tar.gz";

// Builds the same {"event", "payload"} object that the emit callback of procedure() records, so
// whole event lists compare as JSON values.
json progress(int percent, const std::string& stage) {
  return {{"event", "install://progress"}, {"payload", {{"percent", percent}, {"stage", stage}}}};
}
json output(const std::string& line) { return {{"event", "install://output"}, {"payload", {{"line", line}}}}; }
json done(bool success) { return {{"event", "install://done"}, {"payload", {{"success", success}}}}; }

// Reads the whole file as bytes; a file that cannot be opened reads as empty text.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Lists only the direct children, in the directory iterator's order, so the tests compare it only
// when it holds zero or one entry; it throws if the directory does not exist.
std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// Entries for make_archive.py: a top directory, an executable script whose body is
// `version_script` (so each test chooses what verification sees), and a mode-0640 file that must
// survive the copy.
json tool_archive(const std::string& version_script) {
  return json::array({
      {{"name", "velmot"}, {"type", "dir"}},
      {{"name", "velmot/bin"}, {"type", "dir"}},
      {{"name", "velmot/bin/velmot"}, {"mode", 0755}, {"data", "#!/bin/sh\n" + version_script + "\n"}},
      {{"name", "velmot/share/notes.txt"}, {"mode", 0640}, {"data", "notes"}},
  });
}

// Each test gets its own scratch directory holding the staging area, the prefix, a directory the
// archives must never reach, the file where the sudo replacement writes what it read on standard
// input, and the HTTPS host's routes file.
class Install : public ::testing::Test {
 protected:
  // Declared first so that every member below that is built from `dir` sees it already made;
  // mkdtemp creates the directory with a unique name in place of the X's.
  fs::path dir = [] {
    std::string t = (fs::temp_directory_path() / "install-test-XXXXXX").string();
    return fs::path(::mkdtemp(t.data()));
  }();
  fs::path tmp = dir / "tmp";
  fs::path prefix = dir / "prefix";
  fs::path outside = dir / "outside";
  fs::path sudo_stdin = dir / "sudo-stdin";
  test_host::HttpsHost host{dir / "routes.json"};
  std::mutex mutex;
  std::vector<json> events;

  // The prefix is left uncreated, because the wrong-password case checks that a refused copy never
  // creates it.
  void SetUp() override {
    fs::create_directories(tmp);
    fs::create_directories(outside);
    ::setenv("FAKE_SUDO_STDIN", sudo_stdin.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("FAKE_SUDO_STDIN");
    // Read-only directories from an archive would keep remove_all from emptying them.
    std::error_code ec;
    // Directories are opened up before removal, but symlinks are skipped, so that permissions are
    // never changed on a link's target outside the scratch directory.
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && !it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(dir, ec);
  }

  // Points the installer at the local host, its test certificate, the scratch prefix and staging
  // directory and the sudo replacement; each emitted event is appended under the mutex.
  install::Procedure procedure() {
    return {
        .release_host = host.origin(),
        .extra_ca_file = test_host::cert_file(),
        .prefix = prefix,
        .temp_dir = tmp,
        .sudo = kFixtures + "/fake-sudo",
        .emit =
            [this](const std::string& event, const json& payload) {
              // Every event is stored as the same object shape that progress(), output() and
              // done() build.
              std::lock_guard lock(mutex);
              events.push_back({{"event", event}, {"payload", payload}});
            },
    };
  }

  // Clears the recorded events first, so each run's list starts empty; by default the password is
  // the one the sudo replacement accepts and the channel is stable.
  vel::Status run(const std::string& password = "right horse", const std::string& channel = "stable") {
    events.clear();
    return install::install_velmot_from_channel(procedure(), password, channel);
  }

  // An archive made by Python's tarfile from a list of entries.
  std::string archive(const std::string& name, const json& entries) {
    // Both files are named after `name`, so a reused name overwrites the earlier archive.
    const fs::path spec = dir / (name + ".json"), out = dir / (name + ".tar.gz");
    std::ofstream(spec) << entries.dump();
    // A failed build is only an EXPECT, so the test goes on and then serves a missing file.
    auto made = process::run({.program = "/usr/bin/python3", .args = {kFixtures + "/make_archive.py", out, spec}});
    EXPECT_TRUE(made && made->success()) << (made ? made->err : made.error().message);
    return out.string();
  }

  // Serves `route` as the stable archive; the installation must fail to unpack it, with the
  // reader's own text after the prefix.
  void expect_extraction_failure(const json& route) {
    // Only the stable archive is routed, so run() with its default channel fetches it.
    host.set_routes({{kStablePath, route}});
    auto result = run();
    ASSERT_FALSE(result.has_value());
    const std::string& message = result.error().message;
    // "Extraction failed: " is 19 characters long, so size > 19 requires the reader's own reason
    // after it.
    EXPECT_TRUE(message.starts_with("Extraction failed: ") && message.size() > 19) << message;
  }

  // Events every run emits before any body byte arrives; they name kStablePath, so only stable
  // runs match.
  std::vector<json> start_of_download() const {
    return {progress(2, "Detecting platform..."), output("Platform detected: linux/x64"),
            progress(3, "Preparing..."), output("Downloading from " + host.url(kStablePath))};
  }
};

// The two cases run in order against the same prefix, so the second one installs over the first.
TEST_F(Install, SuccessfulInstallationsEmitTheWholeSequence) {
  struct Case {
    std::string channel, path, version_script, verified;
  } cases[] = {
      {"stable", kStablePath, "echo ' velmot 1.2.3'", "Verified: velmot 1.2.3"},
      // Verification never fails the installation; this run also replaces the first one.
      {"beta", kBetaPath, "exit 1", "Warning: could not verify binary, but install may still have succeeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    const std::string file = archive(c.channel, tool_archive(c.version_script));
    const auto size = fs::file_size(file);
    // Serving the archive in two halves yields the two download progress events, 37 and 70.
    host.set_routes({{c.path, {{"file", file}, {"chunks", {size / 2, size - size / 2}}}}});
    // Only on the second case does the install directory exist; the planted "stale" file must be
    // gone afterwards, so the new install replaces the directory rather than merging into it.
    if (fs::exists(tool_path::install_dir(prefix))) std::ofstream(tool_path::install_dir(prefix) / "stale") << "old";

    ASSERT_TRUE(run("right horse", c.channel).has_value());
    const std::vector<json> expected = {
        progress(2, "Detecting platform..."),
        output("Platform detected: linux/x64"),
        progress(3, "Preparing..."),
        output("Downloading from " + host.url(c.path)),
        progress(37, "Downloading..."),
        progress(70, "Downloading..."),
        output("Download complete"),
        progress(72, "Extracting..."),
        output("Extracting tarball..."),
        output("Extraction complete"),
        progress(82, "Installing..."),
        output("Installing to " + (prefix / "lib/velmot").string() + "..."),
        progress(94, "Installing..."),
        output("Symlink created at " + (prefix / "bin/velmot").string()),
        progress(97, "Verifying..."),
        output(c.verified),
        progress(99, "Cleaning up..."),
        progress(100, "Done!"),
        output("Velmot CLI installed successfully!"),
        done(true),
    };
    EXPECT_EQ(json(events), json(expected));

    // The bin entry is a symlink into the installed tree, and reading through it gives the
    // script's text.
    EXPECT_EQ(fs::read_symlink(prefix / "bin/velmot"), prefix / "lib/velmot/bin/velmot");
    EXPECT_EQ(read_file(prefix / "bin/velmot"), "#!/bin/sh\n" + c.version_script + "\n");
    EXPECT_NE(fs::status(prefix / "lib/velmot/bin/velmot").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(read_file(prefix / "lib/velmot/share/notes.txt"), "notes");
    EXPECT_FALSE(fs::exists(prefix / "lib/velmot/stale"));
    // A successful run leaves the staging area empty.
    EXPECT_TRUE(entries_of(tmp).empty()) << "the staging directory is removed";
    // The sudo replacement saw the password followed by one line feed.
    EXPECT_EQ(read_file(sudo_stdin), "right horse\n");
  }
}

// The bodies are 1000 bytes of junk rather than an archive, so each run stops at extraction, right
// after the download events under test.
TEST_F(Install, ProgressFollowsTheAnnouncedLength) {
  const std::string junk(1000, 'j');
  struct Case {
    std::string what;
    json route;
    std::vector<int> percents;
  } cases[] = {
      {"1000 bytes in two chunks", {{"body", junk}, {"chunks", {500, 500}}}, {37, 70}},
      {"no length: no progress until extraction", {{"body", junk}, {"length", "none"}, {"chunks", {500, 500}}}, {}},
      // Chunked framing lets more arrive than the length header announced.
      {"more than announced", {{"body", junk}, {"length", 100}, {"chunked", true}, {"chunks", {100, 400, 500}}}, {70, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_extraction_failure(c.route);
    std::vector<json> expected = start_of_download();
    // With the length 100 and 100, 500 and 1000 bytes received in total, the percents are 5 +
    // 65·100/100 = 70, then 5 + 325 = 330 and 5 + 650 = 655, both held at 255.
    for (int p : c.percents) expected.push_back(progress(p, "Downloading..."));
    for (const json& e : {output("Download complete"), progress(72, "Extracting..."), output("Extracting tarball...")}) {
      expected.push_back(e);
    }
    EXPECT_EQ(json(events), json(expected));
  }
}

// The cases fit 5 + 65·downloaded/total, truncated and capped at 255: 500/1000 gives 5 + 32.5, so
// 37; 3850/1000 gives 255.25, so 255.
TEST(DownloadPercent, TruncatesAndSaturates) {
  struct Case {
    uint64_t downloaded, total;
    int percent;
  } cases[] = {{0, 1000, 5}, {500, 1000, 37}, {999, 1000, 69}, {1000, 1000, 70}, {1500, 1000, 102},
               {3850, 1000, 255}, {UINT64_MAX, 1, 255}};
  for (const auto& c : cases) {
    EXPECT_EQ(install::download_percent(c.downloaded, c.total), c.percent) << c.downloaded << "/" << c.total;
  }
}

TEST_F(Install, DownloadFailuresStopBeforeTheArchiveIsUsed) {
  struct Case {
    std::string what;
    // With no route at all the host answers 404.
    json route;  // null: no route (404)
    std::string message_start;
    // The size of the partial archive left in staging.
    long archive_size;  // -1: no archive file
  } cases[] = {
      {"404", nullptr, "Download failed: HTTP 404 Not Found", -1},
      {"no standard phrase", {{"status", 599}, {"body", "x"}}, "Download failed: HTTP 599 <unknown status code>", -1},
      {"cut mid-body", {{"zeros", 50000}, {"cut_after", 20000}}, "Download error: ", 20000},
      {"cut mid-body without a length",
       {{"zeros", 50000}, {"length", "none"}, {"cut_after", 20000}},
       "Download error: transfer closed without a TLS close_notify: the body may be incomplete",
       20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The staging area is emptied before each case, so exactly one staging directory can be
    // attributed to it.
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    host.set_routes(c.route.is_null() ? json::object() : json{{kStablePath, c.route}});
    auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with(c.message_start)) << result.error().message;
    // A failed HTTP status stops at once: the message is exactly the expected prefix and no
    // download progress was emitted.
    if (c.archive_size < 0) {
      EXPECT_EQ(result.error().message, c.message_start);
      EXPECT_EQ(json(events), json(start_of_download()));
    }
    // The staging directory stays behind, owner-only, with whatever it held.
    const auto staging = entries_of(tmp);
    ASSERT_EQ(staging.size(), 1u);
    EXPECT_TRUE(staging[0].filename().string().starts_with("velmot-install"));
    // Masking with perms::all requires exactly owner read, write and execute, with nothing for
    // group or others.
    EXPECT_EQ(fs::status(staging[0]).permissions() & fs::perms::all, fs::perms::owner_all);
    if (c.archive_size < 0) {
      EXPECT_TRUE(entries_of(staging[0]).empty());
    } else {
      // Cut cases keep exactly the 20000 bytes that arrived before the cut.
      EXPECT_EQ(fs::file_size(staging[0] / "velmot.tar.gz"), static_cast<uintmax_t>(c.archive_size));
    }
  }

  // Nothing listens on port 1 here, so the connection itself fails; the message must still begin
  // "Download failed: " but carry no HTTP status, which tells it apart from an answered request.
  SCOPED_TRACE("no release host");
  install::Procedure p = procedure();
  p.release_host = "https://localhost:1";
  auto result = install::install_velmot_from_channel(p, "right horse", "stable");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message.starts_with("Download failed: ")) << result.error().message;
  EXPECT_FALSE(result.error().message.starts_with("Download failed: HTTP"));
}

// Behind an HTTPS proxy the installer reports what it reports without one.
TEST_F(Install, ThroughAConnectProxyReportsAsWithout) {
  // The proxy logs to the scratch directory; `through` is kept until the end of the test.
  test_host::ConnectProxy proxy(dir / "proxy.log");
  const auto through = proxy.use();

  // No route is set yet, so the first run gets the host's 404 through the proxy.
  auto missing = run();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Download failed: HTTP 404 Not Found");
  EXPECT_EQ(json(events), json(start_of_download()));

  expect_extraction_failure({{"body", std::string(1000, 'j')}, {"chunks", {500, 500}}});
  std::vector<json> expected = start_of_download();
  for (const json& e : {progress(37, "Downloading..."), progress(70, "Downloading..."), output("Download complete"),
                        progress(72, "Extracting..."), output("Extracting tarball...")}) {
    expected.push_back(e);
  }
  EXPECT_EQ(json(events), json(expected));
  // The proxy recorded two targets, one for each run above.
  EXPECT_EQ(proxy.targets().size(), 2u);
}

// Nothing is written outside the staging directory, whatever the archive asks for.
TEST_F(Install, ExtractionWritesNothingOutsideTheStagingDirectory) {
  // After every case this file must still be the only entry in `outside`, with its text unchanged.
  std::ofstream(outside / "victim") << "intact";
  const std::string out = outside.string();
  struct Case {
    std::string what;
    json entries;
    // A case marked false must not fail at extraction, but the run still fails at a later step.
    bool refused = true;  // false: the entry is unpacked safely inside instead
  } cases[] = {
      {"dot-dot", json::array({{{"name", "velmot/../../escape"}, {"data", "x"}}})},
      {"absolute", json::array({{{"name", out + "/absolute"}, {"data", "x"}}})},
      {"through an absolute symlink",
       json::array({{{"name", "velmot"}, {"type", "dir"}},
                    {{"name", "velmot/out"}, {"type", "symlink"}, {"target", out}},
                    {{"name", "velmot/out/through"}, {"data", "x"}}})},
      {"through a relative symlink",
       json::array({{{"name", "up"}, {"type", "symlink"}, {"target", "../../outside"}},
                    {{"name", "up/through"}, {"data", "x"}}})},
      {"hard link to a file outside",
       json::array({{{"name", "h"}, {"type", "hardlink"}, {"target", out + "/victim"}},
                    {{"name", "h"}, {"data", "overwritten"}}})},
      // The link itself is replaced by the file; its target is never written.
      {"over a symlink to a file",
       json::array({{{"name", "v"}, {"type", "symlink"}, {"target", out + "/victim"}},
                    {{"name", "v"}, {"data", "overwritten"}}}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case reuses the name "escape", so each overwrites the previous archive.
    host.set_routes({{kStablePath, {{"file", archive("escape", c.entries)}}}});
    auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message.starts_with("Extraction failed: "), c.refused) << result.error().message;
    // Neither a new file nor an overwrite reached `outside`.
    EXPECT_EQ(entries_of(outside), std::vector<fs::path>{outside / "victim"});
    EXPECT_EQ(read_file(outside / "victim"), "intact");
    // Nor did an entry named "escape" land in the scratch or staging directory.
    EXPECT_FALSE(fs::exists(dir / "escape"));
    EXPECT_FALSE(fs::exists(tmp / "escape"));
  }
}

// A disk that fills while the archive is unpacked: the unpacking fails with the system's
// reason, nothing is copied, and the tool installed before stays as it was.
TEST_F(Install, ADiskThatFillsWhileUnpackingFailsAndKeepsTheOldInstall) {
  // A first install whose tool text is kept to show the failed one leaves it alone.
  host.set_routes({{kStablePath, {{"file", archive("old", tool_archive("echo 1.0.0"))}}}});
  ASSERT_TRUE(run()) << "the old install";
  const std::string old_tool = read_file(prefix / "lib/velmot/bin/velmot");

  // 6 MB of zeros, some 6 kB compressed, into 2 MiB.
  json entries = tool_archive("echo 2.0.0");
  // 6,000,000 zero bytes compress to very little but cannot fit in a 2 MiB staging area.
  entries.push_back({{"name", "velmot/share/data.bin"}, {"zeros", 6000000}});
  host.set_routes({{kStablePath, {{"file", archive("big", entries)}}}});
  // The route is set before the skip checks; only root can mount the small tmpfs.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs for the staging folder needs root";
  const fs::path small = dir / "small";
  fs::create_directories(small);
  auto mounted = process::run({.program = "/bin/mount", .args = {"-t", "tmpfs", "-o", "size=2m", "tmpfs", small.string()}});
  if (!mounted || !mounted->success())
    GTEST_SKIP() << "could not mount a 2 MiB tmpfs: " << (mounted ? mounted->err : mounted.error().message);
  // Unmounts on every way out of the test body, including failed assertions, so the mount is gone
  // before TearDown removes the scratch directory.
  struct Unmount {
    fs::path at;
    ~Unmount() { process::run({.program = "/bin/umount", .args = {at.string()}}); }
  } unmount{small};

  install::Procedure p = procedure();
  // Only the staging area moves onto the small filesystem; the prefix stays where the old install
  // is.
  p.temp_dir = small;
  // Removed so that its absence afterwards shows the sudo replacement never ran.
  fs::remove(sudo_stdin);
  // Cleared by hand because run() is not used with this changed procedure.
  events.clear();
  auto result = install::install_velmot_from_channel(p, "right horse", "stable");
  ASSERT_FALSE(result.has_value());
  // The system's own reason is ENOSPC, reported as os error 28.
  EXPECT_EQ(result.error().message, "Extraction failed: Write failed: No space left on device (os error 28)");
  // Extraction never completed, so no "Extraction complete" event was emitted.
  EXPECT_EQ(events.back(), output("Extracting tarball..."));
  EXPECT_EQ(read_file(prefix / "lib/velmot/bin/velmot"), old_tool);
  EXPECT_FALSE(fs::exists(prefix / "lib/velmot/share/data.bin"));
  EXPECT_FALSE(fs::exists(sudo_stdin)) << "the privileged copy ran";
}

TEST_F(Install, BadArchivesFailExtraction) {
  const std::string good = archive("good", tool_archive("echo 1"));
  const std::string whole = read_file(good);
  // The first half of the gzip file, which ends mid-stream.
  std::ofstream(dir / "truncated.tar.gz", std::ios::binary) << whole.substr(0, whole.size() / 2);
  // A tar without the gzip layer is not what the release host publishes.
  process::run({.program = "/bin/sh", .args = {"-c", "gzip -dc < \"$1\" > \"$2\"", "sh", good, (dir / "plain.tar").string()}});
  struct Case {
    std::string what;
    json route;
  } cases[] = {
      {"not gzip at all", {{"body", "this is not an archive"}}},
      {"truncated", {{"file", (dir / "truncated.tar.gz").string()}}},
      {"tar without gzip", {{"file", (dir / "plain.tar").string()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_extraction_failure(c.route);
    EXPECT_EQ(events.back(), output("Extracting tarball..."));
  }
}

TEST_F(Install, PrivilegedCopyOutcomes) {
  host.set_routes({{kStablePath, {{"file", archive("tool", tool_archive("echo 1"))}}}});
  // Served without chunks, the download reports only 70; the list runs up to the point where the
  // privileged copy begins.
  const std::vector<json> until_copy = [&] {
    std::vector<json> e = start_of_download();
    for (const json& x : {progress(70, "Downloading..."), output("Download complete"), progress(72, "Extracting..."),
                          output("Extracting tarball..."), output("Extraction complete"), progress(82, "Installing..."),
                          output("Installing to " + (prefix / "lib/velmot").string() + "...")}) {
      e.push_back(x);
    }
    return e;
  }();

  {
    SCOPED_TRACE("wrong password: sudo's lines relayed without the prompt and the empty line");
    auto result = run("wrong horse");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Incorrect password. Please try again.");
    std::vector<json> expected = until_copy;
    expected.push_back(output("Sorry, try again."));
    EXPECT_EQ(json(events), json(expected));
    EXPECT_EQ(read_file(sudo_stdin), "wrong horse\n");
    // The refused copy created nothing, not even the prefix.
    EXPECT_FALSE(fs::exists(prefix));
  }
  {
    SCOPED_TRACE("empty password: a bare line feed");
    auto result = run("");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Incorrect password. Please try again.");
    // Even an empty password is written, as one line feed, so sudo never waits for input.
    EXPECT_EQ(read_file(sudo_stdin), "\n");
  }
  {
    SCOPED_TRACE("a copy step that fails");
    // A regular file where the prefix should be makes the copy's mkdir fail.
    std::ofstream(prefix) << "a file where the prefix should be";
    auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with("Install failed: mkdir: ")) << result.error().message;
    // Each line of sudo's standard error is relayed; the failure holds them all, trimmed.
    std::vector<json> expected = until_copy;
    // 16 is the length of "Install failed: ", so `relayed` is sudo's standard error as the message
    // carries it.
    const std::string relayed = result.error().message.substr(16);
    for (auto line : vel::split_lines(relayed)) expected.push_back(output(std::string(line)));
    EXPECT_EQ(json(events), json(expected));
    // The failure text held exactly two lines, each also relayed as its own event.
    EXPECT_EQ(expected.size(), until_copy.size() + 2);
    // Removed so the cases that follow start without this file.
    fs::remove(prefix);
  }
  {
    SCOPED_TRACE("no sudo to run");
    install::Procedure p = procedure();
    // A sudo path that does not exist fails to start with ENOENT (os error 2).
    p.sudo = dir / "no-such-sudo";
    auto result = install::install_velmot_from_channel(p, "right horse", "stable");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Failed to run install: No such file or directory (os error 2)");
  }
  {
    // With the sudo field empty the program is looked up on PATH; PATH names a directory that does
    // not exist, and the working directory holds an executable "sudo" that would save its input if
    // run.
    SCOPED_TRACE("no sudo on PATH: one planted in the working directory is not run");
    const fs::path work = dir / "work", planted = work / "sudo", ran = dir / "planted-ran";
    fs::create_directories(work);
    std::ofstream(planted) << "#!/bin/sh\ncat > " << ran.string() << "\n";
    fs::permissions(planted, fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const fs::path old_cwd = fs::current_path();
    ::setenv("PATH", (dir / "empty-bin").c_str(), 1);
    fs::current_path(work);
    install::Procedure p = procedure();
    p.sudo.clear();
    auto result = install::install_velmot_from_channel(p, "right horse", "stable");
    // The working directory and PATH are restored before any assertion, so a failure cannot leave
    // them changed for later tests.
    fs::current_path(old_cwd);
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Failed to run install: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(ran));
  }
}

// Each case rewrites the same script and runs the update against it; the expected lines follow the
// "Running" line.
TEST(BetaUpdate, RelaysBothStreamsOnceTheToolHasEnded) {
  fs::path dir = [] {
    std::string t = (fs::temp_directory_path() / "beta-update-XXXXXX").string();
    return fs::path(::mkdtemp(t.data()));
  }();
  struct Case {
    std::string what, script;
    // Standard error lines come after all standard output lines whatever the timing, empty lines
    // are kept only from standard output, and invalid bytes become U+FFFD.
    std::vector<std::string> lines;  // after "Running: velmot update beta"
    std::optional<bool> success;     // the done event; none: no done event
    std::string failure;             // empty: the call succeeds
  } cases[] = {
      {"CRLF", "printf 'a\\r\\nb'", {"a", "b"}, true, ""},
      {"empty standard-output lines are sent", "printf 'x\\n\\ny\\n'", {"x", "", "y"}, true, ""},
      {"empty standard-error lines are not", "printf '\\nwarning\\n\\n' >&2", {"warning"}, true, ""},
      {"standard error after standard output", "echo first-err >&2; sleep 0.1; echo then-out", {"then-out", "first-err"}, true, ""},
      {"drawn in place", "printf '10%%\\r20%%\\r30%%\\n'", {"10%\r20%\r30%"}, true, ""},
      {"invalid UTF-8", "printf 'ok \\377\\n'; printf '\\376' >&2", {"ok \xEF\xBF\xBD", "\xEF\xBF\xBD"}, true, ""},
      {"exit 3 with blanks", "printf '  boom \\n' >&2; exit 3", {"  boom "}, false, "velmot update beta failed: boom"},
      {"exit 1 with nothing", "exit 1", {}, false, "velmot update beta failed: "},
      {"killed by a signal", "kill -9 $$", {}, false, "velmot update beta failed: "},
      {"the arguments", "[ \"$*\" = 'update beta' ] || exit 9; echo updated", {"updated"}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path tool = dir / "velmot";
    std::ofstream(tool) << "#!/bin/bash\n" << c.script << "\n";
    fs::permissions(tool, fs::perms::owner_all);
    std::vector<json> events;
    auto result = install::update_velmot_beta(tool, [&](const std::string& e, const json& p) {
      events.push_back({{"event", e}, {"payload", p}});
    });
    std::vector<json> expected = {output("Running: velmot update beta")};
    for (const auto& l : c.lines) expected.push_back(output(l));
    if (c.success) expected.push_back(done(*c.success));
    EXPECT_EQ(json(events), json(expected));
    // The failure text carries standard error trimmed ("  boom " becomes "boom"), while the
    // relayed line keeps its blanks.
    EXPECT_EQ(result ? "" : result.error().message, c.failure);
  }

  std::vector<json> events;
  // A tool that cannot start emits only the "Running" line, with no done event.
  auto result = install::update_velmot_beta(dir / "missing", [&](const std::string& e, const json& p) {
    events.push_back({{"event", e}, {"payload", p}});
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Failed to run velmot update beta: No such file or directory (os error 2)");
  EXPECT_EQ(json(events), json::array({output("Running: velmot update beta")}));
  fs::remove_all(dir);
}

// The tool reads the application's own standard input; a run that cannot be waited for is
// told apart from one that cannot start.
TEST(BetaUpdate, PassesOurStandardInputAndNamesAFailedWait) {
  fs::path dir = [] {
    std::string t = (fs::temp_directory_path() / "beta-update-XXXXXX").string();
    return fs::path(::mkdtemp(t.data()));
  }();
  const fs::path tool = dir / "velmot";
  // The script reads one line from standard input and echoes it back.
  std::ofstream(tool) << "#!/bin/bash\nread -r answer; echo \"answered $answer\"\n";
  fs::permissions(tool, fs::perms::owner_all);
  std::vector<json> events;
  const install::Emit record = [&](const std::string& e, const json& p) { events.push_back({{"event", e}, {"payload", p}}); };

  // Runs the update with `text` as this process's standard input.
  const auto update_reading = [&](std::string_view text) {
    // The text is written and the write end closed before the run, so the tool reads the text and
    // then end of file.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    // Standard input is saved with dup and restored afterwards, so the rest of the process keeps
    // its own input.
    const int saved_stdin = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    auto r = install::update_velmot_beta(tool, record);
    ::dup2(saved_stdin, STDIN_FILENO);
    ::close(saved_stdin);
    return r;
  };
  auto result = update_reading("yes\n");
  EXPECT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(json(events), json::array({output("Running: velmot update beta"), output("answered yes"), done(true)}));

  // With SIGCHLD ignored the system reaps the tool itself, so waiting for it fails.
  events.clear();
  // With SIGCHLD ignored the system reaps the finished child, so waiting for it fails with ECHILD
  // (os error 10).
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &old);
  result = update_reading("");
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Failed to wait for velmot update: No child processes (os error 10)");
  EXPECT_EQ(json(events), json::array({output("Running: velmot update beta")}));
  fs::remove_all(dir);
}

}  // namespace
