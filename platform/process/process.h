#pragma once
// The one process runner of the code base. Programs are started directly from an argument
// vector (never through a shell), so no argument can change what runs.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/error.h"
#include "platform/common/fd.h"

namespace process {

struct Command {
  std::filesystem::path program;  // run as given: no shell, no search on PATH (see find_in_path)
  std::vector<std::string> args;  // the arguments after the program's own name
  // Bytes written to the child's standard input, which is then closed; without them the
  // standard input is the null device.
  std::optional<std::string> input;
  // When set, the child runs in a process group of its own; once the limit has passed the
  // whole group is killed and the run answers with `timed_out`.
  std::optional<std::chrono::milliseconds> time_limit;
  // Without `input`: this process's own standard input, passed on, instead of the null device.
  bool inherit_input = false;
};

struct Output {
  std::string out;  // everything the child wrote to standard output
  std::string err;  // and to standard error
  std::optional<int> exit_code;  // set when the child exited by itself
  std::optional<int> signal;     // set when a signal ended it
  bool timed_out = false;

  // Exited by itself with status 0 within the time limit.
  bool success() const { return !timed_out && exit_code == 0; }
};

// A child that `spawn` started, its pipes not yet read. One that is dropped without being
// collected is killed (with its group, under a time limit) and reaped.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

 private:
  Child() = default;
  friend vel::Result<Child> spawn(const Command& command);
  friend vel::Result<Output> collect(Child child);

  pid_t pid_ = -1;
  vel::Fd out_, err_, in_;
  const std::string* input_ = nullptr;  // the command's, which must outlive the child
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Starts the program in the environment and working directory of this process, with pipes on
// its standard output and error. Fails with the OS error text when it cannot be started ("No
// such file or directory (os error 2)"). `command` must outlive the child.
vel::Result<Child> spawn(const Command& command);

// Feeds the child its input and reads both pipes to their end at the same time (a child that
// fills one never stalls), then waits for its exit. Blocks the calling thread throughout.
// Fails with the OS error text when reading or waiting fails.
vel::Result<Output> collect(Child child);

// spawn, then collect.
vel::Result<Output> run(const Command& command);

// Starts the program detached: a new session, the null device on all three standard streams,
// and a parent that has already exited, so it never becomes a zombie of ours. Answers once
// the program has been executed; fails with the OS error text when it could not be.
// `input` and `time_limit` are not used.
vel::Status launch_detached(const Command& command);

// Starts the program with this process's standard streams, environment and working directory
// (signal mask and dispositions reset, as for `run`) and does not wait for it: for a program
// meant to outlive this one, such as a new instance of the application replacing this one. It
// stays our child: a caller that goes on running must reap it (waitpid), one that exits leaves
// that to the system. Fails with the OS error text when the program cannot be started.
vel::Status start(const Command& command);

// The first executable regular file named `name` in the directories of $PATH (an empty entry
// is the working directory). A name that holds a '/' is not searched for.
std::optional<std::filesystem::path> find_in_path(std::string_view name);

}  // namespace process
