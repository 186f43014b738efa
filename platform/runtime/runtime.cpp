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
#include <future>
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

// The context the calling thread runs, if it is one of the ring's.
thread_local boost::asio::io_context* t_context = nullptr;

// Threads for work that blocks. A task never waits for another: it goes to an idle thread
// that nothing else has been handed, or to a new thread. A thread counts as idle only until a
// task is handed to it (under the lock), so a burst of submits cannot wake one thread for all
// of them and leave the rest queued behind tasks that may last as long as a terminal session.
// The pool owns its threads: one that has been idle too long leaves and is joined by the next
// submit.
class BlockingPool {
 public:
  BlockingPool() = default;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  std::future<void> submit(std::function<void()> task) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    std::function<void()> run = [task = std::move(task), done]() mutable {
      std::exchange(task, nullptr)();
      done->set_value();
    };
    std::list<Thread> ended;
    {
      std::lock_guard lock(mutex_);
      for (auto it : std::exchange(ended_, {})) ended.splice(ended.end(), threads_, it);
      if (!idle_.empty()) {
        Thread* thread = idle_.back();  // the most recently idle one: the others may time out
        idle_.pop_back();
        thread->task = std::move(run);
        thread->wake.notify_one();
      } else {
        auto it = threads_.emplace(threads_.end());
        try {
          it->thread = std::thread([this, it, run = std::move(run)]() mutable { work(it, std::move(run)); });
        } catch (...) {
          threads_.erase(it);
          throw;
        }
      }
    }
    for (Thread& thread : ended) thread.thread.join();  // each has left its loop already
    return future;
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
      idle_.push_back(&*self);
      if (!self->wake.wait_for(lock, std::chrono::seconds(10), [&] { return self->task != nullptr; })) {
        // Nobody took this thread: it leaves, to be joined by the next submit.
        std::erase(idle_, &*self);
        ended_.push_back(self);
        return;
      }
      task = std::exchange(self->task, nullptr);
    }
  }

  std::mutex mutex_;
  std::list<Thread> threads_;  // every thread the pool has started and not yet joined
  std::vector<Thread*> idle_;
  std::vector<Place> ended_;  // left for want of work, to be joined
};

// Diagnostic lines kept during a ring thread's turn.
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
    if (t_context && !to_terminal_[i] && kept_[i].size() < 64 * 1024) {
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

// A ring thread's loop: the handlers that are ready (a bounded number, so that lines never wait
// behind a flood of work), then the lines they wrote, then wait for the next handler.
void work(boost::asio::io_context& io) {
  t_context = &io;
  Lines& lines = Lines::lines();
  while (io.run_one() > 0) {
    for (int i = 0; i < 64 && io.poll_one() > 0; ++i) {
    }
    if (lines.pending()) lines.flush();
  }
}

// One context of the ring: what runs there runs one at a time, in order, on its thread.
struct Context {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  // A timer opens the context's reactor (its epoll, wake-up and timer descriptors) now rather
  // than with the context's first connection, so that what the process holds does not grow
  // as connections reach contexts not used yet.
  boost::asio::steady_timer opens_reactor{io};
};

unsigned ring_size() { return std::max(2u, std::min(8u, std::thread::hardware_concurrency())); }

struct Runtime {
  std::vector<std::unique_ptr<Context>> ring;
  std::atomic<size_t> next{0};
  BlockingPool blocking;

  Runtime() {
    for (unsigned i = 0, n = ring_size(); i < n; ++i) {
      auto& context = *ring.emplace_back(std::make_unique<Context>());
      std::thread([&context] { work(context.io); }).detach();
    }
  }

  boost::asio::io_context& next_context() {
    return ring[next.fetch_add(1, std::memory_order_relaxed) % ring.size()]->io;
  }
};

// Never destroyed, and its threads run until the process ends: joining them at exit would come
// after the exit clean-ups of the libraries their work uses (OpenSSL registers its own when it
// is first used), with handlers and blocking tasks that may still be using them, and a terminal
// run waits on a child that ends only with the process.
Runtime& instance() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

}  // namespace

boost::asio::io_context& next_context() { return instance().next_context(); }

void spawn(std::function<void()> task) {
  if (t_context) return boost::asio::defer(*t_context, std::move(task));
  boost::asio::post(instance().next_context(), std::move(task));
}

std::future<void> spawn_blocking(std::function<void()> task) { return instance().blocking.submit(std::move(task)); }

void run_after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<boost::asio::steady_timer>(t_context ? *t_context : instance().next_context(), delay);
  timer->async_wait([timer, task = std::move(task)](const boost::system::error_code&) { task(); });
}

bool on_ring_thread() { return t_context != nullptr; }

void write_line(Stream stream, std::string_view line) { Lines::lines().write(stream, line); }

void flush_lines() { Lines::lines().flush(); }

}  // namespace runtime
