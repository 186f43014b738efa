// The blocking pool starts every task at once, on a thread no other task is waiting for, however
// many are submitted together and however many of its threads sit idle at that moment.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/runtime/runtime.h"

namespace {

// A burst of tasks that each hold their thread until every task of the burst has started, as
// terminal runs hold theirs for their whole life. Answers how many saw all the others start
// before the deadline (a task queued behind another starts only once that one gives up).
int run_burst(int size) {
  struct Burst {
    std::mutex lock;
    std::condition_variable changed;
    int started = 0;
    int ended = 0;
    int saw_all = 0;
  };
  auto burst = std::make_shared<Burst>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < size; ++i) {
    runtime::spawn_blocking([burst, size, deadline] {
      std::unique_lock lock(burst->lock);
      ++burst->started;
      burst->changed.notify_all();
      if (burst->changed.wait_until(lock, deadline, [&] { return burst->started == size; })) ++burst->saw_all;
      ++burst->ended;
      burst->changed.notify_all();
    });
  }
  std::unique_lock lock(burst->lock);
  burst->changed.wait(lock, [&] { return burst->ended == size; });
  return burst->saw_all;
}

TEST(BlockingPool, EveryTaskOfABurstStartsWhateverThePoolHoldsIdle) {
  // Each round first leaves a few threads idle (the burst before it), then submits more tasks
  // than that at once: a pool that woke "an idle thread" per task would wake the same few.
  for (int round = 0; round < 60; ++round) {
    const int before = 1 + round % 5;
    const int size = 8 + (round * 7) % 40;
    ASSERT_EQ(run_burst(before), before) << "round " << round;
    ASSERT_EQ(run_burst(size), size) << "round " << round << ": a burst of " << size << " after " << before;
  }
}

}  // namespace
