#include "platform/runtime/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/runtime/asio.h"

namespace runtime {
namespace {

thread_local bool t_is_worker = false;

class BlockingPool {
 public:
  void submit(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    if (idle_ > 0) {
      cv_.notify_one();
      return;
    }
    lock.unlock();
    std::thread([this] { worker(); }).detach();
  }

 private:
  void worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        const bool woke = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !queue_.empty(); });
        --idle_;
        if (!woke) return;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release captures outside the lock
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  int idle_ = 0;
};

struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  BlockingPool blocking;

  Runtime() {
    const unsigned n = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) {
      std::thread([this] {
        t_is_worker = true;
        io.run();
      }).detach();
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

void spawn(std::function<void()> task) { boost::asio::post(instance().io, std::move(task)); }

void spawn_blocking(std::function<void()> task) { instance().blocking.submit(std::move(task)); }

void run_after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<boost::asio::steady_timer>(instance().io, delay);
  timer->async_wait([timer, task = std::move(task)](const boost::system::error_code&) { task(); });
}

bool on_worker_thread() { return t_is_worker; }

}  // namespace runtime
