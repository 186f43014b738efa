#pragma once
// Pseudo-terminals: open a pair of a given size, start a command on its child side in a new
// session with the terminal as controlling terminal, and talk to it through the controlling
// side (reader, writer, resize). Every handle owns its descriptor.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/common/error.h"
#include "platform/common/fd.h"

namespace pty {

struct PtySize {
  uint16_t rows = 24;
  uint16_t cols = 80;
  uint16_t pixel_width = 0;
  uint16_t pixel_height = 0;
};

using Fd = vel::Fd;

// Output of the terminal. Blocking reads.
class Reader {
 public:
  explicit Reader(Fd fd) : fd_(std::move(fd)) {}
  // Reads up to buffer.size() bytes, waiting for at least one. 0 means the end of output:
  // no process holds the child side open any more and everything written has been read.
  vel::Result<size_t> read(std::span<char> buffer);

 private:
  Fd fd_;
};

// Input of the terminal: what the child reads as keystrokes.
class Writer {
 public:
  explicit Writer(Fd fd) : fd_(std::move(fd)) {}
  // Writes every byte, repeating partial writes.
  vel::Status write_all(std::string_view bytes);

  // Makes writes to the terminal stop waiting for room: write_some then takes what fits now.
  // The setting belongs to the controlling side as a whole, so its readers see it too; their
  // reads still wait for output.
  vel::Status make_nonblocking();
  // Writes what the terminal takes now, after make_nonblocking: the number of bytes written,
  // 0 when it has no room.
  vel::Result<size_t> write_some(std::string_view bytes);
  // Waits until the terminal has room for more, or `wake` has something to read (it is not
  // read here): the caller's way to stop the wait.
  void wait_for_room(const Fd& wake);

 private:
  Fd fd_;
};

// The controlling side of a pair. Not synchronised: share it behind a lock.
class Master {
 public:
  explicit Master(Fd fd) : fd_(std::move(fd)) {}
  vel::Status resize(PtySize size);
  vel::Result<PtySize> size() const;
  // The writer can be taken once; a second take fails.
  vel::Result<Writer> take_writer();
  // Any number of readers; each owns its own descriptor.
  vel::Result<Reader> try_clone_reader() const;

 private:
  Fd fd_;
  bool writer_taken_ = false;
};

// What to run: the program, its arguments, its environment (entries set over a copy of this
// process's environment taken when the builder is made) and its working directory.
class CommandBuilder {
 public:
  explicit CommandBuilder(std::string program);

  CommandBuilder& arg(std::string value);
  CommandBuilder& env(std::string key, std::string value);
  CommandBuilder& cwd(std::string dir);
  // The soft limit on open files that the child starts with (the hard limit stays ours). Unset,
  // it inherits ours, which a server may have raised far past what select() can handle.
  CommandBuilder& open_file_limit(uint64_t soft);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }
  // The child's environment as KEY=VALUE entries, before the SHELL default is applied.
  const std::vector<std::string>& environment() const { return env_; }
  std::optional<std::string> get_env(std::string_view key) const;
  const std::optional<std::string>& working_dir() const { return cwd_; }
  const std::optional<uint64_t>& open_file_limit() const { return file_limit_; }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::optional<std::string> cwd_;
  std::optional<uint64_t> file_limit_;
};

struct ExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  int value = 0;  // the exit code, or the signal number
  bool success() const { return kind == Kind::Exited && value == 0; }
};

class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Blocks until the child ends.
  vel::Result<ExitStatus> wait();

 private:
  pid_t pid_ = -1;
};

// The child side of a pair: what a started command gets as its terminal.
class Slave {
 public:
  explicit Slave(Fd fd) : fd_(std::move(fd)) {}
  // Starts the command with this terminal as its controlling terminal and standard streams,
  // in a new session, with SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM and SIGALRM at their
  // default handling, no blocked signals and no inherited descriptor above 2.
  vel::Result<Child> spawn_command(const CommandBuilder& command) const;

 private:
  Fd fd_;
};

struct PtyPair {
  Master master;
  std::optional<Slave> slave;  // reset it once the child runs, so that the end of output shows
};

vel::Result<PtyPair> open_pty(PtySize size);

}  // namespace pty
