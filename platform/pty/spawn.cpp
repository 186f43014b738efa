// Starting a command on the child side of a terminal.
//
// Everything the child needs (argument and environment arrays, the resolved program, the
// working directory) is prepared before fork: between fork and exec a multi-threaded process
// may only make async-signal-safe calls. A close-on-exec pipe carries a failure of the child's
// set-up back, so that the caller gets an error instead of a child that dies at once.
#include <fcntl.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/common/utf8.h"
#include "platform/pty/pty.h"

extern char** environ;

namespace pty {

CommandBuilder::CommandBuilder(std::string program) : program_(std::move(program)) {
  for (char** entry = environ; entry && *entry; ++entry) env_.emplace_back(*entry);
}

CommandBuilder& CommandBuilder::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

CommandBuilder& CommandBuilder::env(std::string key, std::string value) {
  std::string entry = key + "=" + value;
  for (auto& existing : env_) {
    if (existing.size() > key.size() && existing.compare(0, key.size(), key) == 0 &&
        existing[key.size()] == '=') {
      existing = std::move(entry);
      return *this;
    }
  }
  env_.push_back(std::move(entry));
  return *this;
}

CommandBuilder& CommandBuilder::cwd(std::string dir) {
  cwd_ = std::move(dir);
  return *this;
}

CommandBuilder& CommandBuilder::open_file_limit(uint64_t soft) {
  file_limit_ = soft;
  return *this;
}

std::optional<std::string> CommandBuilder::get_env(std::string_view key) const {
  for (const auto& entry : env_) {
    if (entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 &&
        entry[key.size()] == '=')
      return entry.substr(key.size() + 1);
  }
  return std::nullopt;
}

Child::~Child() {
  // Reap a child that has already ended; one still running is left to itself.
  if (pid_ > 0) ::waitpid(pid_, nullptr, WNOHANG);
}

vel::Result<ExitStatus> Child::wait() {
  if (pid_ <= 0) return vel::fail("child already waited for");
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    int err = errno;
    pid_ = -1;
    return vel::fail_errno(err);
  }
  pid_ = -1;
  if (WIFEXITED(status)) return ExitStatus{ExitStatus::Kind::Exited, WEXITSTATUS(status)};
  return ExitStatus{ExitStatus::Kind::Signaled, WTERMSIG(status)};
}

namespace {

struct PasswdEntry {
  std::string home;
  std::string shell;
};

std::optional<PasswdEntry> own_passwd_entry() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (!found) return std::nullopt;
  return PasswdEntry{found->pw_dir ? found->pw_dir : "", found->pw_shell ? found->pw_shell : ""};
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// A relative program is taken from the working directory when a file of that name is there,
// and otherwise from the child's PATH, first executable match first.
vel::Result<std::string> resolve_program(const std::string& program, const std::string& cwd,
                                         const std::optional<std::string>& path) {
  if (program.empty()) return vel::fail("cannot start an empty program name");
  if (program.front() == '/') {
    if (!is_executable_file(program)) return vel::fail(fmt::format("'{}' is not an executable file", program));
    return program;
  }
  std::string in_cwd = join(cwd, program);
  if (exists(in_cwd)) return in_cwd;
  if (path) {
    size_t start = 0;
    while (start <= path->size()) {
      size_t end = path->find(':', start);
      if (end == std::string::npos) end = path->size();
      std::string dir = path->substr(start, end - start);
      if (!dir.empty()) {
        std::string candidate = join(dir, program);
        if (is_executable_file(candidate)) return candidate;
      }
      start = end + 1;
    }
  }
  return vel::fail(fmt::format("'{}' was not found in '{}' or on PATH", program, cwd));
}

enum class Stage : int { Terminal, Limits, Directory, Exec };

struct SetupFailure {
  Stage stage;
  int error;
};

[[noreturn]] void child_fail(int pipe_fd, Stage stage) {
  SetupFailure failure{stage, errno};
  ssize_t ignored = ::write(pipe_fd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

void close_inherited(int keep) {
  // close_range keeps this to two system calls however many descriptors are open.
  bool done = true;
  if (keep > 3 && ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) != 0) done = false;
  if (done && ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) != 0) done = false;
  if (done) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd)
    if (fd != keep) ::close(fd);
}

}  // namespace

vel::Result<Child> Slave::spawn_command(const CommandBuilder& command) const {
  std::optional<PasswdEntry> user;  // looked up only when needed
  auto passwd_entry = [&]() -> const std::optional<PasswdEntry>& {
    if (!user) user = own_passwd_entry().value_or(PasswdEntry{});
    return user;
  };

  const std::string cwd = [&]() -> std::string {
    if (command.working_dir()) return *command.working_dir();
    if (auto home = command.get_env("HOME"); home && vel::is_valid_utf8(*home)) return *home;
    if (!passwd_entry()->home.empty()) return passwd_entry()->home;
    return std::string(1, '/');
  }();

  std::vector<std::string> env = command.environment();
  if (!command.get_env("SHELL")) {
    const std::string& login = passwd_entry()->shell;
    std::string entry = "SHELL=";
    entry.append(!login.empty() && is_executable_file(login) ? login : std::string("/bin/sh"));
    env.push_back(std::move(entry));
  }

  auto resolved = resolve_program(command.program(), cwd, command.get_env("PATH"));
  if (!resolved) return std::unexpected(resolved.error());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program().c_str()));
  for (const auto& a : command.args()) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  std::optional<rlimit> file_limit;
  if (command.open_file_limit()) {
    rlimit ours{};
    if (::getrlimit(RLIMIT_NOFILE, &ours) != 0) return vel::fail_errno(errno);
    ours.rlim_cur = std::min<rlim_t>(*command.open_file_limit(), ours.rlim_max);
    file_limit = ours;
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return vel::fail_errno(errno);
  Fd report_read(report[0]);
  Fd report_write(report[1]);

  const int tty = fd_.get();
  const int report_fd = report_write.get();
  // vfork, not fork: a fork copies the page tables of this whole process (hundreds of threads
  // when many terminals run) and glibc lets one fork through at a time, so under many parallel
  // starts each waited seconds for the others. The child shares our memory until it execs, so it
  // only makes system calls on what is prepared above, and no signal handler of ours may run in
  // it: every signal stays blocked until the child has set the handlers back to their defaults.
  sigset_t all;
  sigset_t old_mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  pid_t pid = ::vfork();
  if (pid == 0) {
    for (int sig : {SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::setsid() < 0) child_fail(report_fd, Stage::Terminal);
    if (::ioctl(tty, TIOCSCTTY, 0) != 0) child_fail(report_fd, Stage::Terminal);
    for (int std_fd = 0; std_fd <= 2; ++std_fd)
      if (::dup2(tty, std_fd) < 0) child_fail(report_fd, Stage::Terminal);
    close_inherited(report_fd);
    if (file_limit && ::setrlimit(RLIMIT_NOFILE, &*file_limit) != 0) child_fail(report_fd, Stage::Limits);
    if (::chdir(cwd.c_str()) != 0) child_fail(report_fd, Stage::Directory);
    ::execve(resolved->c_str(), argv.data(), envp.data());
    child_fail(report_fd, Stage::Exec);
  }
  const int vfork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0) return vel::fail_errno(vfork_error);

  report_write.reset();
  SetupFailure failure{};
  ssize_t n;
  do {
    n = ::read(report_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return Child(pid);  // exec closed the pipe: the program runs

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string reason = vel::os_error_text(failure.error);
  switch (failure.stage) {
    case Stage::Terminal:
      return vel::fail(fmt::format("failed to make the terminal the controlling terminal: {}", reason));
    case Stage::Limits:
      return vel::fail(fmt::format("failed to set the limit on open files: {}", reason));
    case Stage::Directory:
      return vel::fail(fmt::format("failed to change to directory '{}': {}", cwd, reason));
    case Stage::Exec:
      break;
  }
  return vel::fail(fmt::format("failed to execute '{}': {}", *resolved, reason));
}

}  // namespace pty
