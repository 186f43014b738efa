#pragma once
// The shared multi-threaded runtime: a few worker threads that run short tasks and every
// asynchronous socket of the program, and a pool of threads for work that blocks.
// Started on first use; it lives until the process ends.
#include <chrono>
#include <functional>

namespace runtime {

// Runs `task` soon on a worker thread. Never blocks the caller.
void spawn(std::function<void()> task);

// Runs `task` on a thread of the blocking pool, which grows as needed: for work that waits
// on a child process, a file or a pseudo-terminal. Idle pool threads end after ten seconds.
void spawn_blocking(std::function<void()> task);

// Runs `task` on a worker thread once `delay` has passed.
void run_after(std::chrono::milliseconds delay, std::function<void()> task);

// Whether the calling thread is one of the runtime's worker threads.
bool on_worker_thread();

}  // namespace runtime
