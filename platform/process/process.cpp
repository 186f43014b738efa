#include "platform/process/process.h"

#include "platform/common/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace process {
namespace {

using vel::Fd;

struct Pipe {
  Fd read, write;
};

vel::Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return vel::fail_errno(errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// argv for exec: built before the child exists, so the child allocates nothing.
struct Argv {
  std::vector<std::string> strings;
  std::vector<char*> pointers;

  explicit Argv(const Command& command) {
    strings.push_back(command.program.string());
    strings.insert(strings.end(), command.args.begin(), command.args.end());
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Ignored signals and the thread's signal mask would otherwise carry over into the child.
void reset_signals(posix_spawnattr_t* attr, bool own_group) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(attr, 0);
  }
  posix_spawnattr_setflags(attr, flags);
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end this whole
// process. While a run feeds a child's standard input the signal is blocked in this thread,
// and one that our write caused is taken off the pending set before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeBlock() {
    if (caused_ && !was_pending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  void note_broken_pipe() { caused_ = true; }

 private:
  sigset_t old_;
  bool was_pending_ = false;
  bool caused_ = false;
};

void record_status(int status, Output& output) {
  if (WIFEXITED(status)) output.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) output.signal = WTERMSIG(status);
}

vel::Status wait_blocking(pid_t pid, Output& output) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return vel::fail_errno(errno);
  }
  record_status(status, output);
  return vel::ok();
}

using Clock = std::chrono::steady_clock;

// Milliseconds for poll(): -1 without a deadline, 0 once it has passed.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool passed(const std::optional<Clock::time_point>& deadline) { return deadline && Clock::now() >= *deadline; }

// Reads what is there; false once the pipe has reached its end (or failed).
bool drain(Fd& fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();
    return false;
  }
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      in_(std::move(other.in_)),
      input_(other.input_),
      deadline_(other.deadline_) {}

Child::~Child() {
  if (pid_ <= 0) return;
  if (deadline_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

vel::Result<Child> spawn(const Command& command) {
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  std::optional<Pipe> in;
  if (command.input) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    in = std::move(*p);
  }

  SpawnSetup setup;
  if (in) {
    posix_spawn_file_actions_adddup2(&setup.actions_, in->read.get(), STDIN_FILENO);
  } else if (!command.inherit_input) {
    posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions_, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions_, err->write.get(), STDERR_FILENO);
  reset_signals(&setup.attr_, command.time_limit.has_value());

  Argv argv(command);
  Child child;
  if (int rc = posix_spawn(&child.pid_, argv.pointers[0], &setup.actions_, &setup.attr_, argv.pointers.data(), environ);
      rc != 0) {
    child.pid_ = -1;
    return vel::fail_errno(rc);
  }
  if (command.time_limit) child.deadline_ = Clock::now() + *command.time_limit;
  // Our copies of the child's ends must go, or the pipes would never reach their end.
  child.out_ = std::move(out->read);
  child.err_ = std::move(err->read);
  if (in && !command.input->empty()) {
    child.in_ = std::move(in->write);
    child.input_ = &*command.input;
    set_nonblocking(child.in_.get());
  }
  set_nonblocking(child.out_.get());
  set_nonblocking(child.err_.get());
  return child;
}

namespace {

// Feeds the child's input and reads both of its outputs until all three have ended (or the
// deadline has passed). A child may close both outputs and still read its input: it gets all
// of it all the same.
vel::Status pump(Fd& out_fd, Fd& err_fd, Fd& in_fd, const std::string* input,
                 const std::optional<Clock::time_point>& deadline, Output& output) {
  std::optional<SigpipeBlock> sigpipe;
  if (in_fd) sigpipe.emplace();
  size_t written = 0;
  while ((out_fd || err_fd || in_fd) && !passed(deadline)) {
    pollfd fds[3];
    nfds_t n = 0;
    int out_at = -1, err_at = -1, in_at = -1;
    if (out_fd) fds[out_at = static_cast<int>(n++)] = {out_fd.get(), POLLIN, 0};
    if (err_fd) fds[err_at = static_cast<int>(n++)] = {err_fd.get(), POLLIN, 0};
    if (in_fd) fds[in_at = static_cast<int>(n++)] = {in_fd.get(), POLLOUT, 0};
    int ready = ::poll(fds, n, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return vel::fail_errno(errno);
    }
    if (out_at >= 0 && fds[out_at].revents) drain(out_fd, output.out);
    if (err_at >= 0 && fds[err_at].revents) drain(err_fd, output.err);
    if (in_at >= 0 && fds[in_at].revents) {
      ssize_t w = ::write(in_fd.get(), input->data() + written, input->size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A child that stops reading early is its own business: its input simply ends there.
      if (w < 0 && errno != EINTR && errno != EAGAIN) {
        if (errno == EPIPE) sigpipe->note_broken_pipe();
        in_fd.reset();
      }
      if (written == input->size()) in_fd.reset();
    }
  }
  in_fd.reset();
  return vel::ok();
}

// Waits for the child's exit once its pipes are done with. With a deadline, both pipes may have
// ended while the child goes on running: its exit is awaited only up to the deadline as well.
vel::Status reap(pid_t pid, bool pipes_ended, const std::optional<Clock::time_point>& deadline, Output& output) {
  if (deadline) {
    while (pipes_ended) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        record_status(status, output);
        return vel::ok();
      }
      if (r < 0 && errno != EINTR) return vel::fail_errno(errno);
      if (passed(deadline)) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10), *deadline - Clock::now()));
    }
    // The group takes every process the child started along with it; the child itself, even
    // when it has already exited, keeps the group's id from being reused until it is reaped.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    output.timed_out = true;
  }
  return wait_blocking(pid, output);
}

}  // namespace

vel::Result<Output> collect(Child child) {
  Output output;
  if (auto pumped = pump(child.out_, child.err_, child.in_, child.input_, child.deadline_, output); !pumped)
    return std::unexpected(pumped.error());  // the child is killed and reaped as it goes
  const bool pipes_ended = !child.out_ && !child.err_;
  const pid_t pid = std::exchange(child.pid_, -1);
  if (auto reaped = reap(pid, pipes_ended, child.deadline_, output); !reaped) return std::unexpected(reaped.error());
  return output;
}

vel::Result<Output> run(const Command& command) {
  auto child = spawn(command);
  if (!child) return std::unexpected(child.error());
  return collect(std::move(*child));
}

vel::Status start(const Command& command) {
  SpawnSetup setup;
  reset_signals(&setup.attr_, false);
  Argv argv(command);
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, argv.pointers[0], &setup.actions_, &setup.attr_, argv.pointers.data(), environ);
      rc != 0) {
    return vel::fail_errno(rc);
  }
  return vel::ok();
}

vel::Status launch_detached(const Command& command) {
  Argv argv(command);
  // The grandchild reports a failed exec through this pipe; a successful exec closes it.
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

  pid_t middle = ::fork();
  if (middle < 0) return vel::fail_errno(errno);
  if (middle == 0) {
    // Only async-signal-safe calls from here on: other threads' locks are frozen in the copy.
    ::close(report->read.get());
    int wfd = report->write.get();
    int error = 0;
    if (::setsid() < 0) error = errno;
    pid_t child = error ? -1 : ::fork();
    if (child == 0) {
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
        if (null_fd > STDERR_FILENO) ::close(null_fd);
      }
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv.pointers[0], argv.pointers.data(), environ);
      error = errno;
      (void)!::write(wfd, &error, sizeof error);
      ::_exit(127);
    }
    if (child < 0 && !error) error = errno;
    if (error) (void)!::write(wfd, &error, sizeof error);
    ::_exit(0);
  }
  report->write.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  while ((n = ::read(report->read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof error)) return vel::fail_errno(error);
  return vel::ok();
}

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry is the working directory, named as such: a bare name is never answered.
    std::filesystem::path candidate = (dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir)) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace process
