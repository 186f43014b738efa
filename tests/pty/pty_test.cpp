// Real children in real pseudo-terminals.
#include "platform/pty/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  std::string output;
  pty::ExitStatus status;
  size_t largest_read = 0;
};

// Spawns, optionally hands the master to `drive` while the child runs, reads to the end, waits.
template <class Drive>
Outcome run_in_pty(const pty::CommandBuilder& command, Drive drive, size_t chunk = 4096) {
  auto pair = pty::open_pty({});
  EXPECT_TRUE(pair) << pair.error().message;
  auto child = pair->slave->spawn_command(command);
  EXPECT_TRUE(child) << child.error().message;
  pair->slave.reset();
  auto reader = pair->master.try_clone_reader();
  EXPECT_TRUE(reader);
  drive(pair->master);
  Outcome run;
  std::string buffer(chunk, '\0');
  for (;;) {
    auto n = reader->read(buffer);
    EXPECT_TRUE(n) << n.error().message;
    if (!n || *n == 0) break;
    run.largest_read = std::max(run.largest_read, *n);
    run.output.append(buffer.data(), *n);
  }
  auto status = child->wait();
  EXPECT_TRUE(status) << status.error().message;
  run.status = *status;
  return run;
}

Outcome run_in_pty(const pty::CommandBuilder& command) {
  return run_in_pty(command, [](pty::Master&) {});
}

pty::CommandBuilder shell(const std::string& script) {
  pty::CommandBuilder command("/bin/sh");
  command.arg("-c").arg(script);
  return command;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pty-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void script(const std::string& name, const std::string& body, bool executable = true) const {
    std::ofstream(path_ / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path_ / name, executable ? fs::perms::owner_all : fs::perms::owner_read);
  }

 private:
  fs::path path_;
};

TEST(PtySpawn, ChildGetsAFreshSessionWithTheTerminalAndNothingElse) {
  // What a child would inherit from a careless parent: an ignored and a blocked signal, and a
  // descriptor without close-on-exec.
  struct sigaction old_int{};
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &old_int);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  int leaked = ::open("/dev/null", O_RDONLY);
  // Every descriptor of ours above 2, the terminal's own included, must be gone in the child.
  std::string ours;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
    if (std::stoi(entry.path().filename().string()) > 2) ours += " " + entry.path().filename().string();

  Outcome run = run_in_pty(shell(
      "stty size; tty; awk '{print ($1 == $6), ($7 != 0)}' /proc/$$/stat; "
      "for n in" + ours + "; do [ -e /proc/$$/fd/$n ] && echo inherited $n; done; true"));
  // The shell sets its own signal mask, so awk reads the masks as the child got them.
  pty::CommandBuilder awk("/usr/bin/awk");
  awk.arg("/^Sig(Ign|Blk)/ {print $1, $2}").arg("/proc/self/status");
  Outcome signals = run_in_pty(awk);

  ::close(leaked);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGINT, &old_int, nullptr);

  EXPECT_NE(run.output.find("24 80\r\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("/dev/pts/"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("1 1\r\n"), std::string::npos) << "session leader with a controlling tty\n" << run.output;
  EXPECT_EQ(run.output.find("inherited"), std::string::npos) << run.output;
  EXPECT_EQ(signals.output, "SigBlk: 0000000000000000\r\nSigIgn: 0000000000000000\r\n");
  EXPECT_TRUE(run.status.success());
}

TEST(PtySpawn, EnvironmentAndWorkingDirectory) {
  TempDir home, elsewhere;
  ::setenv("PTY_TEST_INHERITED", "from-parent", 1);
  const char* saved_shell = std::getenv("SHELL");
  std::string shell_value = saved_shell ? saved_shell : "";
  ::unsetenv("SHELL");
  const passwd* user = ::getpwuid(::getuid());
  std::string login = user && user->pw_shell && ::access(user->pw_shell, X_OK) == 0 ? user->pw_shell : "/bin/sh";

  struct Case {
    std::optional<fs::path> cwd;
    std::optional<fs::path> home;
    fs::path expected_dir;
  };
  const std::array cases = {
      Case{elsewhere.path(), home.path(), elsewhere.path()},
      Case{std::nullopt, home.path(), home.path()},
  };
  for (const auto& c : cases) {
    auto command = shell("echo \"[$PTY_TEST_INHERITED] [$EXTRA] [$SHELL]\"; pwd");
    command.env("EXTRA", "set").env("PTY_TEST_INHERITED", "replaced");
    if (c.home) command.env("HOME", c.home->string());
    if (c.cwd) command.cwd(c.cwd->string());
    Outcome run = run_in_pty(command);
    EXPECT_NE(run.output.find("[replaced] [set] [" + login + "]\r\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.expected_dir.string() + "\r\n"), std::string::npos) << run.output;
  }
  // The application's own SHELL is passed on as it is.
  ::setenv("SHELL", "/nonexistent/shell", 1);
  Outcome run = run_in_pty(shell("echo \"[$SHELL]\""));
  EXPECT_NE(run.output.find("[/nonexistent/shell]"), std::string::npos) << run.output;

  if (saved_shell) ::setenv("SHELL", shell_value.c_str(), 1); else ::unsetenv("SHELL");
  ::unsetenv("PTY_TEST_INHERITED");
}

TEST(PtySpawn, ProgramLookup) {
  TempDir first, second, cwd;
  first.script("tool", "echo wrong", /*executable=*/false);
  second.script("tool", "echo \"second $0\"");
  second.script("local", "echo \"path $0\"");
  cwd.script("local", "echo \"cwd $0\"");
  std::string path = first.path().string() + ":" + second.path().string() + ":/bin";

  struct Case {
    std::string program;
    std::string expected;  // output, or the start of the error
    bool starts;
  };
  const std::array cases = {
      Case{"tool", "second " + (second.path() / "tool").string(), true},  // first executable match
      Case{"local", "cwd " + (cwd.path() / "local").string(), true},      // the working directory wins
      Case{"sh", "sh", true},  // found on PATH, and its first argument is the name as given
      Case{(second.path() / "tool").string(), "second " + (second.path() / "tool").string(), true},
      Case{(first.path() / "tool").string(), "'" + (first.path() / "tool").string() + "' is not an executable file", false},
      Case{"missing-tool", "'missing-tool' was not found", false},
  };
  for (const auto& c : cases) {
    pty::CommandBuilder command(c.program);
    command.env("PATH", path).cwd(cwd.path().string());
    if (c.program == "sh") command.arg("-c").arg("echo $0");
    if (c.starts) {
      Outcome run = run_in_pty(command);
      EXPECT_EQ(run.output, c.expected + "\r\n") << c.program;
    } else {
      auto pair = pty::open_pty({});
      auto child = pair->slave->spawn_command(command);
      ASSERT_FALSE(child) << c.program;
      EXPECT_EQ(child.error().message.rfind(c.expected, 0), 0u) << child.error().message;
    }
  }
  // A file that exists but cannot be executed fails at exec, and says so.
  cwd.script("plain", "", /*executable=*/false);
  pty::CommandBuilder command("plain");
  command.cwd(cwd.path().string());
  auto pair = pty::open_pty({});
  auto child = pair->slave->spawn_command(command);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().message.find("Permission denied (os error 13)"), std::string::npos) << child.error().message;
}

TEST(PtySpawn, ExitStatuses) {
  struct Case {
    std::string script;
    pty::ExitStatus::Kind kind;
    int value;
  };
  const std::array cases = {
      Case{"exit 0", pty::ExitStatus::Kind::Exited, 0},
      Case{"exit 3", pty::ExitStatus::Kind::Exited, 3},
      Case{"kill -TERM $$", pty::ExitStatus::Kind::Signaled, SIGTERM},
  };
  for (const auto& c : cases) {
    Outcome run = run_in_pty(shell(c.script));
    EXPECT_EQ(run.status.kind, c.kind) << c.script;
    EXPECT_EQ(run.status.value, c.value) << c.script;
    EXPECT_EQ(run.status.success(), c.value == 0) << c.script;
  }
}

TEST(PtyReader, DrainsEverythingBeforeTheEnd) {
  // A burst written just before exit is read in full before the end is reported.
  Outcome burst = run_in_pty(shell("head -c 1048576 /dev/zero | tr '\\0' x"));
  EXPECT_EQ(burst.output, std::string(1048576, 'x'));
  EXPECT_LE(burst.largest_read, 4096u);

  // The end waits for a grandchild that still holds the terminal.
  Outcome late = run_in_pty(shell("trap '' HUP; echo early; (sleep 0.5; echo late) &"));
  EXPECT_EQ(late.output, "early\r\nlate\r\n");
}

// The end of output can race the child's last write: Linux may answer EIO while that write is
// still in the terminal's input work. A thread that keeps asking the terminal how much input it
// holds (FIONREAD takes the terminal's lock) widens that window, and a reader that takes the
// first EIO as the end then loses last lines every few thousand runs; none may be lost.
TEST(PtyReader, NoLastLinesLostWhenTheEndRacesTheLastWrite) {
  const char* env_rounds = std::getenv("PTY_RACE_ROUNDS");
  const int rounds = env_rounds ? std::atoi(env_rounds) : 4000;
  constexpr int loops = 4;
  const std::string script = "i=0; while [ $i -lt 20 ]; do echo \"line $i\"; i=$((i+1)); done";
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "line " + std::to_string(i) + "\r\n";

  std::atomic<int> short_runs{0};
  std::atomic<int> first_short{-1};
  std::vector<std::thread> threads;
  for (int loop = 0; loop < loops; ++loop) {
    threads.emplace_back([&, loop] {
      for (int round = loop; round < rounds; round += loops) {
        // The pair by hand, so that the prober has the controlling side's descriptor.
        vel::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(master.valid());
        ASSERT_EQ(::grantpt(master.get()), 0);
        ASSERT_EQ(::unlockpt(master.get()), 0);
        char name[64];
        ASSERT_EQ(::ptsname_r(master.get(), name, sizeof name), 0);
        std::optional<pty::Slave> slave;
        slave.emplace(vel::Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)));
        auto child = slave->spawn_command(shell(script));
        ASSERT_TRUE(child) << child.error().message;
        slave.reset();
        // As the server reads: the controlling side non-blocking, polled, then read.
        ASSERT_EQ(::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK), 0);
        pty::Reader reader{vel::Fd(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0))};
        std::atomic<bool> done{false};
        std::thread prober([&] {
          int queued = 0;
          while (!done.load(std::memory_order_relaxed)) ::ioctl(master.get(), FIONREAD, &queued);
        });
        std::string got;
        std::array<char, 4096> buffer;
        for (;;) {
          auto n = reader.read(buffer);
          if (!n || *n == 0) break;
          got.append(buffer.data(), *n);
        }
        done = true;
        prober.join();
        ASSERT_TRUE(child->wait());
        if (got != expected && short_runs.fetch_add(1) == 0) first_short = round;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(short_runs.load(), 0) << "of " << rounds << " runs, the first short one was round " << first_short;
}

TEST(PtyMaster, KeystrokesAndResizeReachTheChild) {
  Outcome run = run_in_pty(shell("read line; echo \"got:$line\"; stty size"), [](pty::Master& master) {
    ASSERT_TRUE(master.resize({40, 100, 0, 0}));
    EXPECT_EQ(master.size()->cols, 100);
    auto writer = master.take_writer();
    ASSERT_TRUE(writer);
    EXPECT_FALSE(master.take_writer());
    ASSERT_TRUE(writer->write_all("h\xc3\xa9llo\r"));
  });
  EXPECT_NE(run.output.find("got:h\xc3\xa9llo\r\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("40 100\r\n"), std::string::npos) << run.output;
}

}  // namespace
