#pragma once
// The shared runtime: a ring of threads, each running an Asio context of its own (asio.h), for
// short tasks, timers and network connections; and a pool of threads for work that blocks.
// Started on first use; both run until the process ends (runtime.cpp says why they are not
// joined at exit). The pool joins a thread that leaves for want of work.
#include <chrono>
#include <functional>
#include <future>
#include <string_view>

namespace runtime {

// Runs `task` soon, never blocking the caller. Called on a ring thread, it runs there once the
// caller's own handler is done, waking no other thread (a hand-over between threads costs two
// context switches); called elsewhere, on the next context of the ring.
void spawn(std::function<void()> task);

// Runs `task` on a thread of the blocking pool, for work that waits on a child process, a file,
// a socket of its own or a pseudo-terminal. It starts at once, on an idle thread or a new one,
// never behind another task (a terminal run holds its thread for its life). Idle pool threads end
// after ten seconds. The future is ready once the task has run and its captures are released:
// waiting on it is how the owner of a task joins it.
std::future<void> spawn_blocking(std::function<void()> task);

// Runs `task` once `delay` has passed: on the caller's context when called on a ring thread,
// else on the next context of the ring.
void run_after(std::chrono::milliseconds delay, std::function<void()> task);

// Whether the calling thread is one of the ring's.
bool on_ring_thread();

// Writes one diagnostic line (a line break is added) to stdout or stderr. Where the stream is
// a terminal, or the caller is not a ring thread, the line goes out at once. Otherwise it is
// kept with the other lines of the thread's turn, and the thread writes them together once
// the work that was ready has run (a busy server would pay one system call per line), before
// it waits for more. Lines keep their order on each stream.
enum class Stream { out, err };
void write_line(Stream stream, std::string_view line);

// Writes every line kept so far. Runs at exit too; call it before leaving with _exit.
void flush_lines();

}  // namespace runtime
