// The connections' contexts: each is run by one thread of its own, and they are handed out in
// turn, so that connections spread over them while each stays on its thread.
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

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

TEST(ConnectionContexts, EachRunsOnOneThreadOfItsOwnAndTheyComeInTurn) {
  const unsigned workers = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<boost::asio::io_context*> handed;
  for (unsigned i = 0; i < 2 * workers; ++i) handed.push_back(&runtime::connection_context());

  std::set<boost::asio::io_context*> distinct(handed.begin(), handed.end());
  EXPECT_EQ(distinct.size(), workers);                     // every one of the ring in a round
  for (unsigned i = 0; i < workers; ++i) EXPECT_EQ(handed[i], handed[i + workers]);  // then again in turn

  std::set<std::thread::id> threads;
  for (auto* context : distinct) {
    const auto first = thread_of(*context);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(thread_of(*context), first);  // always the same thread
    threads.insert(first);
  }
  EXPECT_EQ(threads.size(), workers);  // and no thread serves two contexts
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

  // A task deferred from a context's own thread stays on that thread.
  auto& context = *handed[0];
  std::promise<std::pair<std::thread::id, std::thread::id>> ids;
  boost::asio::post(context, [&] {
    const auto here = std::this_thread::get_id();
    runtime::defer([&, here] { ids.set_value({here, std::this_thread::get_id()}); });
  });
  const auto [poster, deferred] = ids.get_future().get();
  EXPECT_EQ(poster, deferred);
}

}  // namespace
