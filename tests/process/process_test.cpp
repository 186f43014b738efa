#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

process::Command sh(std::string script) { return {"/bin/sh", {"-c", std::move(script)}, std::nullopt, std::nullopt}; }

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "process-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

}  // namespace

TEST(ProcessRun, StatusAndStreams) {
  struct Case {
    const char* script;
    std::string out, err;
    std::optional<int> code, signal;
  } cases[] = {
      {"printf out; printf err >&2", "out", "err", 0, std::nullopt},
      {"printf 'a\\nb'; exit 3", "a\nb", "", 3, std::nullopt},
      {"printf x >&2; kill -TERM $$", "", "x", std::nullopt, SIGTERM},
      {"exec >&-; printf late >&2", "", "late", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = process::run(sh(c.script));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->exit_code, c.code);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_EQ(r->success(), c.code == 0);
    EXPECT_FALSE(r->timed_out);
  }
}

TEST(ProcessRun, ArgumentsReachTheProgramVerbatim) {
  auto r = process::run({"/usr/bin/printf", {"[%s]", "a b", "$HOME", "`id`;x", ""}, std::nullopt, std::nullopt});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "[a b][$HOME][`id`;x][]");
}

// A child that fills the stderr pipe before it writes any stdout stalls forever unless both
// pipes are read at the same time.
TEST(ProcessRun, BothPipesAreReadConcurrently) {
  auto r = process::run(sh("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; head -c 5 /dev/zero >&2"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out.size(), 2000000u);
  EXPECT_EQ(r->err.size(), 3000005u);
}

TEST(ProcessRun, StandardInput) {
  // Without input: the null device, never the caller's own standard input.
  auto null_in = process::run(sh("readlink /proc/self/fd/0; cat"));
  ASSERT_TRUE(null_in) << null_in.error().message;
  EXPECT_EQ(null_in->out, "/dev/null\n");

  // Input larger than a pipe holds, echoed back while it is still being written.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 12));
  auto echoed = process::run({"/bin/cat", {}, big, std::nullopt});
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_TRUE(echoed->out == big);

  // Input still flows to a child that has closed both of its outputs.
  TempDir dir;
  auto closed = sh("exec >&- 2>&-; sleep 0.2; cat > '" + (dir.path / "in").string() + "'");
  closed.input = big;
  auto fed = process::run(closed);
  ASSERT_TRUE(fed) << fed.error().message;
  EXPECT_TRUE(fed->success());
  std::ifstream in(dir.path / "in", std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == big);

  auto empty = process::run({"/bin/cat", {}, std::string(), std::nullopt});
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->out, "");
  EXPECT_TRUE(empty->success());
}

// A child that exits without reading its input must not take this process down with SIGPIPE,
// nor leave a SIGPIPE pending in the calling thread.
TEST(ProcessRun, ChildThatIgnoresItsInput) {
  auto r = process::run({"/bin/sh", {"-c", "exit 4"}, std::string(4 << 20, 'x'), std::nullopt});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, 4);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(ProcessRun, ProgramsThatCannotStart) {
  TempDir dir;
  write_file(dir.path / "plain", "#!/bin/sh\necho hi\n", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    fs::path program;
    const char* error;
  } cases[] = {
      {dir.path / "missing", "No such file or directory (os error 2)"},
      {dir.path / "plain", "Permission denied (os error 13)"},
      {dir.path, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto r = process::run({c.program, {}, std::nullopt, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(ProcessRun, TimeLimitKillsTheWholeGroup) {
  const char* scripts[] = {
      "printf started; exec sleep 60",
      // A grandchild keeps the pipes open after the child is gone.
      "sleep 60 & printf started",
      // The pipes end at once, the child does not.
      "printf started; exec >&- 2>&-; sleep 60",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    auto command = sh(script);
    command.time_limit = 2s;  // ample for the shell's first printf, however busy the machine
    auto start = std::chrono::steady_clock::now();
    auto r = process::run(command);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(r->out, "started");
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->success());
  }
}

TEST(ProcessRun, TimeLimitNotReached) {
  auto command = sh("printf done");
  command.time_limit = 60s;
  auto r = process::run(command);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "done");
  EXPECT_TRUE(r->success());
  EXPECT_FALSE(r->timed_out);
}

TEST(ProcessLaunchDetached, RunsInItsOwnSessionAndIsNoChildOfOurs) {
  TempDir dir;
  fs::path report = dir.path / "report";
  auto r = process::launch_detached(
      sh("{ ps -o sid= -p $$; ps -o ppid= -p $$; readlink /proc/self/fd/0; } > '" + report.string() + ".tmp'; mv '" +
         report.string() + ".tmp' '" + report.string() + "'"));
  ASSERT_TRUE(r) << r.error().message;
  for (int i = 0; i < 600 && !fs::exists(report); ++i) std::this_thread::sleep_for(50ms);
  std::ifstream in(report);
  pid_t sid = 0, ppid = 0;
  std::string stdin_target;
  ASSERT_TRUE(in >> sid >> ppid >> stdin_target);
  EXPECT_NE(sid, getsid(0));
  EXPECT_NE(ppid, getpid());
  EXPECT_EQ(stdin_target, "/dev/null");
  // Nothing is left for us to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessLaunchDetached, ReportsAProgramThatCannotRun) {
  auto r = process::launch_detached({"/nonexistent/opener", {"x"}, std::nullopt, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

// What a restarted instance of the application relies on: our streams, and none of the signal
// state of the thread that started it.
TEST(ProcessStart, KeepsOurStreamsAndResetsSignals) {
  TempDir dir;
  fs::path report = dir.path / "report";
  auto old_term = std::signal(SIGTERM, SIG_IGN);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  auto r = process::start(sh("{ grep -E '^Sig(Blk|Ign)' /proc/self/status; readlink /proc/self/fd/2; } > '" +
                             report.string() + ".tmp'; mv '" + report.string() + ".tmp' '" + report.string() + "'"));
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::signal(SIGTERM, old_term);
  ASSERT_TRUE(r) << r.error().message;

  int status = 0;
  ASSERT_GT(::waitpid(-1, &status, 0), 0);  // our own child, which we reap here
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(report);
  std::string blocked_label, blocked, ignored_label, ignored, stderr_target;
  ASSERT_TRUE(in >> blocked_label >> blocked >> ignored_label >> ignored >> stderr_target);
  auto has = [](const std::string& mask, int signal) { return (std::stoull(mask, nullptr, 16) >> (signal - 1)) & 1; };
  EXPECT_FALSE(has(blocked, SIGUSR1)) << blocked;
  EXPECT_FALSE(has(ignored, SIGTERM)) << ignored;
  EXPECT_EQ(stderr_target, fs::read_symlink("/proc/self/fd/2").string());
}

TEST(ProcessStart, ReportsAProgramThatCannotRun) {
  auto r = process::start({"/nonexistent/velmot-desktop", {}, std::nullopt, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

TEST(ProcessFindInPath, FirstExecutableRegularFile) {
  TempDir dir;
  fs::create_directories(dir.path / "a" / "tool");  // a directory is no program
  fs::create_directories(dir.path / "b");
  fs::create_directories(dir.path / "c");
  write_file(dir.path / "b" / "tool", "", fs::perms::owner_read);  // not executable
  write_file(dir.path / "c" / "tool", "", fs::perms::owner_all);
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::string path = (dir.path / "a").string() + ":" + (dir.path / "b").string() + ":" + (dir.path / "c").string();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(process::find_in_path("tool"), dir.path / "c" / "tool");
  EXPECT_EQ(process::find_in_path("absent"), std::nullopt);
  EXPECT_EQ(process::find_in_path("./x/tool"), fs::path("./x/tool"));
  // An empty entry is the working directory, answered as a path there, never as a bare name.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path / "c");
  ::setenv("PATH", ":/nonexistent", 1);
  EXPECT_EQ(process::find_in_path("tool"), fs::path("./tool"));
  fs::current_path(cwd);
  ::setenv("PATH", saved.c_str(), 1);
}
