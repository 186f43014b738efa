#include "platform/runtime/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Channel, DeliversInOrderAndClosesWhenSendersAreGone) {
  auto [tx, rx] = runtime::make_channel<int>();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(i));
  tx = {};
  std::vector<int> got;
  while (auto v = rx.recv_blocking()) got.push_back(*v);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = runtime::make_channel<std::string>();
  EXPECT_TRUE(tx.send("a"));
  rx.close();
  EXPECT_FALSE(tx.send("b"));
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, AsyncReceiveRunsOnTheRuntime) {
  auto [tx, rx] = runtime::make_channel<int>();
  std::promise<std::pair<int, bool>> got;
  rx.async_recv([&](std::optional<int> v) { got.set_value({v.value_or(-1), runtime::on_ring_thread()}); });
  tx.send(7);
  auto [value, on_worker] = got.get_future().get();
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(on_worker);

  std::promise<bool> closed;
  rx.async_recv([&](std::optional<int> v) { closed.set_value(!v.has_value()); });
  tx = {};
  EXPECT_TRUE(closed.get_future().get());
}

TEST(Channel, AsyncReceiveWithAPosterRunsWhereThePosterSays) {
  auto [tx, rx] = runtime::make_channel<int>();
  std::vector<std::function<void()>> posted;
  auto post = [&](std::function<void()> task) { posted.push_back(std::move(task)); };
  std::vector<std::optional<int>> got;
  auto record = [&](std::optional<int> v) {
    got.push_back(v);
    if (auto more = rx.try_recv()) got.push_back(more);  // the channel is not locked here
  };

  rx.async_recv(record, post);
  EXPECT_TRUE(posted.empty());
  tx.send(1);
  tx.send(2);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(got.empty());  // queued, not run on the sender's thread
  posted[0]();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2}));

  // The closing takes the same road; a later plain receive is back on the runtime.
  rx.async_recv(record, post);
  tx = {};
  ASSERT_EQ(posted.size(), 2u);
  posted[1]();
  EXPECT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[2].has_value());
  std::promise<bool> on_worker;
  rx.async_recv([&](std::optional<int>) { on_worker.set_value(runtime::on_ring_thread()); });
  EXPECT_TRUE(on_worker.get_future().get());
}

TEST(Channel, ClosingDropsAPendingReceiveAndItsPoster) {
  auto [tx, rx] = runtime::make_channel<int>();
  auto alive = std::make_shared<int>(0);
  bool posted = false;
  rx.async_recv([alive](std::optional<int>) {}, [alive, &posted](std::function<void()>) { posted = true; });
  rx.close();
  EXPECT_EQ(alive.use_count(), 1);
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(posted);
}

TEST(Channel, ProducerWaitsWhileWeightIsAtTheLimit) {
  auto [tx, rx] = runtime::make_channel<std::string>([](const std::string& s) { return s.size(); });
  tx.send(std::string(10, 'x'));
  EXPECT_EQ(tx.queued_weight(), 10u);
  std::atomic<bool> waiting = false, released = false;
  std::thread producer([&, tx = tx] {
    waiting = true;
    tx.wait_until_below(10);
    released = true;
  });
  // Held for a stretch once it is on its way into the wait.
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(released);
  EXPECT_EQ(rx.recv_blocking()->size(), 10u);
  producer.join();
  EXPECT_TRUE(released);
  EXPECT_EQ(tx.queued_weight(), 0u);
}

// A batch takes items in order up to a weight (the first whatever it weighs), stops after the
// item that ends it, leaves the rest queued, and gives their weight back to waiting producers.
TEST(Channel, BatchTakesUpToAWeightAndStopsAfterItsEnd) {
  auto [tx, rx] = runtime::make_channel<std::string>([](const std::string& s) { return s.size(); });
  size_t queued = 0;
  for (const char* item : {"aaaa", "bb", "cc", "END", "d"}) ASSERT_TRUE(tx.send(item, &queued));
  EXPECT_EQ(queued, 12u);  // what send tells is the weight right after the item
  const auto ends = [](const std::string& s) { return s == "END"; };

  EXPECT_EQ(rx.try_recv_batch(1, ends), (std::vector<std::string>{"aaaa"}));  // heavier than the limit, taken alone
  EXPECT_EQ(rx.try_recv_batch(3, ends), (std::vector<std::string>{"bb", "cc"}));
  EXPECT_EQ(tx.queued_weight(), 4u);
  EXPECT_EQ(rx.try_recv_batch(100, ends), (std::vector<std::string>{"END"}));
  EXPECT_EQ(rx.try_recv_batch(100, ends), (std::vector<std::string>{"d"}));
  EXPECT_TRUE(rx.try_recv_batch(100, ends).empty());
  EXPECT_EQ(tx.queued_weight(), 0u);

  // A producer held at a limit goes on once a batch has taken the weight away.
  tx.send(std::string(10, 'x'));
  std::thread producer([&, tx = tx] { tx.wait_until_below(10); });
  EXPECT_EQ(rx.try_recv_batch(100, ends).size(), 1u);
  producer.join();
}

TEST(Channel, ClosingTheReceiverReleasesAWaitingProducer) {
  auto [tx, rx] = runtime::make_channel<std::string>([](const std::string& s) { return s.size(); });
  tx.send("abc");
  std::atomic<bool> waiting = false;
  std::thread producer([&waiting, tx = tx] {
    waiting = true;
    tx.wait_until_below(1);
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely inside the wait by now
  rx.close();
  producer.join();
}

TEST(Channel, TimedWaitReportsWhetherTheWeightFell) {
  auto [tx, rx] = runtime::make_channel<std::string>([](const std::string& s) { return s.size(); });
  tx.send("abc");
  EXPECT_FALSE(tx.wait_until_below_for(3, std::chrono::milliseconds(10)));
  EXPECT_TRUE(tx.wait_until_below_for(4, std::chrono::milliseconds(0)));
  rx.recv_blocking();
  EXPECT_TRUE(tx.wait_until_below_for(3, std::chrono::milliseconds(0)));
  tx.send("abc");
  rx.close();
  EXPECT_TRUE(tx.wait_until_below_for(1, std::chrono::milliseconds(1000)));
}

}  // namespace
