#include "platform/runtime/runtime.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/asio.h"

namespace runtime {
namespace {

thread_local bool t_is_worker = false;
// The context the calling thread runs, if it runs one of the runtime's.
thread_local boost::asio::io_context* t_context = nullptr;

// Threads for work that blocks. A task never waits for another: it goes to an idle thread
// that nothing else has been handed, or to a new thread. A thread counts as idle only until a
// task is handed to it (under the lock), so a burst of submits cannot wake one thread for all
// of them and leave the rest queued behind tasks that may last as long as a terminal session.
// The pool owns its threads: one that has been idle too long leaves and is joined by the next
// submit, and the pool's end joins them all, after their tasks.
class BlockingPool {
 public:
  BlockingPool() = default;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  ~BlockingPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (Thread* thread : idle_) thread->wake.notify_one();
    }
    for (Thread& thread : threads_) thread.thread.join();
  }

  void submit(std::function<void()> task) {
    std::list<Thread> ended;
    {
      std::lock_guard lock(mutex_);
      for (auto it : std::exchange(ended_, {})) ended.splice(ended.end(), threads_, it);
      if (!idle_.empty()) {
        Thread* thread = idle_.back();  // the most recently idle one: the others may time out
        idle_.pop_back();
        thread->task = std::move(task);
        thread->wake.notify_one();
      } else {
        auto it = threads_.emplace(threads_.end());
        try {
          it->thread = std::thread([this, it, task = std::move(task)]() mutable { work(it, std::move(task)); });
        } catch (...) {
          threads_.erase(it);
          throw;
        }
      }
    }
    for (Thread& thread : ended) thread.thread.join();  // each has left its loop already
  }

 private:
  struct Thread {
    std::thread thread;
    std::condition_variable wake;
    std::function<void()> task;  // set, under the lock, by the submit that takes this thread
  };
  using Place = std::list<Thread>::iterator;

  void work(Place self, std::function<void()> task) {
    for (;;) {
      task();
      task = nullptr;  // release captures before waiting
      std::unique_lock lock(mutex_);
      if (stopping_) return;
      idle_.push_back(&*self);
      const bool taken = self->wake.wait_for(lock, std::chrono::seconds(10), [&] { return self->task || stopping_; });
      if (!self->task) {
        // Nobody took this thread: it is still listed as idle, and leaves.
        std::erase(idle_, &*self);
        if (!taken) ended_.push_back(self);
        return;
      }
      task = std::exchange(self->task, nullptr);
    }
  }

  std::mutex mutex_;
  std::list<Thread> threads_;  // every thread the pool has started and not yet joined
  std::vector<Thread*> idle_;
  std::vector<Place> ended_;  // left for want of work, to be joined
  bool stopping_ = false;
};

// Diagnostic lines kept during a worker's turn.
class Lines {
 public:
  Lines() {
    to_terminal_[0] = ::isatty(STDOUT_FILENO) == 1;
    to_terminal_[1] = ::isatty(STDERR_FILENO) == 1;
    std::atexit([] { lines().flush(); });
  }

  void write(Stream stream, std::string_view line) {
    const int i = stream == Stream::out ? 0 : 1;
    std::lock_guard lock(mutex_);
    kept_[i].append(line);
    kept_[i] += '\n';
    if (t_is_worker && !to_terminal_[i] && kept_[i].size() < 64 * 1024) {
      pending_.store(true, std::memory_order_release);
      return;
    }
    write_locked(i);
  }

  bool pending() const { return pending_.load(std::memory_order_acquire); }

  void flush() {
    std::lock_guard lock(mutex_);
    pending_.store(false, std::memory_order_relaxed);
    write_locked(0);
    write_locked(1);
  }

  static Lines& lines() {
    static Lines* instance = new Lines();  // never destroyed: workers may still write at exit
    return *instance;
  }

 private:
  void write_locked(int i) {
    if (kept_[i].empty()) return;
    FILE* to = i == 0 ? stdout : stderr;
    std::fwrite(kept_[i].data(), 1, kept_[i].size(), to);
    std::fflush(to);
    kept_[i].clear();
  }

  std::mutex mutex_;
  std::string kept_[2];
  bool to_terminal_[2] = {false, false};
  std::atomic<bool> pending_{false};
};

// A worker's loop: the handlers that are ready (a bounded number, so that lines never wait
// behind a flood of work), then the lines they wrote, then wait for the next handler.
void work(boost::asio::io_context& io) {
  t_is_worker = true;
  t_context = &io;
  Lines& lines = Lines::lines();
  while (io.run_one() > 0) {
    for (int i = 0; i < 64 && io.poll_one() > 0; ++i) {
    }
    if (lines.pending()) lines.flush();
  }
}

// A context of its own thread: what runs there runs one at a time, in order, on that thread.
struct OwnThread {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  // A timer opens the context's reactor (its epoll, wake-up and timer descriptors) now rather
  // than with the context's first connection, so that what the process holds does not grow
  // as connections reach contexts not used yet.
  boost::asio::steady_timer opens_reactor{io};
};

unsigned worker_count() { return std::max(2u, std::min(8u, std::thread::hardware_concurrency())); }

struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  BlockingPool blocking;
  // The connections' contexts, handed out in turn.
  std::vector<std::unique_ptr<OwnThread>> own;
  std::atomic<size_t> next_own{0};

  Runtime() {
    const unsigned n = worker_count();
    for (unsigned i = 0; i < n; ++i) {
      std::thread([this] { work(io); }).detach();
    }
    for (unsigned i = 0; i < n; ++i) {
      auto& ctx = *own.emplace_back(std::make_unique<OwnThread>());
      std::thread([&ctx] { work(ctx.io); }).detach();
    }
  }
};

// Deliberately never destroyed: detached threads may still run while the process exits.
Runtime& instance() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

}  // namespace

boost::asio::io_context& io_context() { return instance().io; }

boost::asio::io_context& connection_context() {
  Runtime& r = instance();
  return r.own[r.next_own.fetch_add(1, std::memory_order_relaxed) % r.own.size()]->io;
}

void spawn(std::function<void()> task) { boost::asio::post(instance().io, std::move(task)); }

void defer(std::function<void()> task) {
  boost::asio::defer(t_context ? *t_context : instance().io, std::move(task));
}

void spawn_blocking(std::function<void()> task) { instance().blocking.submit(std::move(task)); }

void run_after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<boost::asio::steady_timer>(instance().io, delay);
  timer->async_wait([timer, task = std::move(task)](const boost::system::error_code&) { task(); });
}

bool on_worker_thread() { return t_is_worker; }

void write_line(Stream stream, std::string_view line) { Lines::lines().write(stream, line); }

void flush_lines() { Lines::lines().flush(); }

}  // namespace runtime
