// The ring's contexts: each is run by one thread of its own, and they are handed out in turn, so
// that connections spread over them while each stays on its thread.
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "platform/runtime/asio.h"
#include "platform/runtime/runtime.h"

namespace {

std::thread::id thread_of(boost::asio::io_context& context) {
  std::promise<std::thread::id> id;
  boost::asio::post(context, [&] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

TEST(RingContexts, EachRunsOnOneThreadOfItsOwnAndTheyComeInTurn) {
  // More than any ring holds: the contexts come round again, in the same order.
  std::vector<boost::asio::io_context*> handed;
  for (int i = 0; i < 40; ++i) handed.push_back(&runtime::next_context());
  const std::set<boost::asio::io_context*> distinct(handed.begin(), handed.end());
  ASSERT_GE(distinct.size(), 2u);
  ASSERT_LE(distinct.size(), handed.size() / 2);
  for (size_t i = 0; i + distinct.size() < handed.size(); ++i) EXPECT_EQ(handed[i], handed[i + distinct.size()]);

  std::set<std::thread::id> threads;
  for (auto* context : distinct) {
    const auto first = thread_of(*context);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(thread_of(*context), first);  // always the same thread
    threads.insert(first);
  }
  EXPECT_EQ(threads.size(), distinct.size());  // and no thread serves two contexts
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

  // A task spawned, or a timer set, from a context's own thread stays on that thread.
  auto& context = *handed[0];
  std::promise<std::thread::id> poster, spawned, timed;
  boost::asio::post(context, [&] {
    poster.set_value(std::this_thread::get_id());
    runtime::spawn([&] { spawned.set_value(std::this_thread::get_id()); });
    runtime::run_after(std::chrono::milliseconds(1), [&] { timed.set_value(std::this_thread::get_id()); });
  });
  const auto here = poster.get_future().get();
  EXPECT_EQ(spawned.get_future().get(), here);
  EXPECT_EQ(timed.get_future().get(), here);
}

}  // namespace
