#pragma once
// The shared multi-threaded runtime: a few worker threads that run short tasks and the
// program's asynchronous client sockets, as many threads again that each run the server
// connections given to them (asio.h), and a pool of threads for work that blocks.
// Started on first use; it lives until the process ends.
#include <chrono>
#include <functional>
#include <string_view>

namespace runtime {

// Runs `task` soon on a worker thread. Never blocks the caller.
void spawn(std::function<void()> task);

// Like spawn, for a task that continues the caller's own work: called on a worker thread, it
// runs `task` on that worker once the caller's task is done, waking no other worker (a hand-over
// between workers costs two context switches). From any other thread it is spawn.
void defer(std::function<void()> task);

// Runs `task` on a thread of the blocking pool, for work that waits on a child process, a file
// or a pseudo-terminal. It starts at once, on an idle thread or a new one, never behind another
// task (a terminal run holds its thread for its life). Idle pool threads end after ten seconds.
void spawn_blocking(std::function<void()> task);

// Runs `task` on a worker thread once `delay` has passed.
void run_after(std::chrono::milliseconds delay, std::function<void()> task);

// Whether the calling thread is one of the runtime's worker threads.
bool on_worker_thread();

// Writes one diagnostic line (a line break is added) to stdout or stderr. Where the stream is
// a terminal, or the caller is not a worker thread, the line goes out at once. Otherwise it is
// kept with the other lines of the worker's turn, and the worker writes them together once
// the work that was ready has run (a busy server would pay one system call per line), before
// it waits for more. Lines keep their order on each stream.
enum class Stream { out, err };
void write_line(Stream stream, std::string_view line);

// Writes every line kept so far. Runs at exit too; call it before leaving with _exit.
void flush_lines();

}  // namespace runtime
