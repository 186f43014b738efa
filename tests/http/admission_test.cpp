// Admission without any stream: the places a new connection gets against the bound on open
// connections, and the bound on connections that have not been admitted yet.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/http/admission.h"

namespace {

using http::Place;

std::shared_ptr<http::Shared> shared_with(size_t held, size_t extras, size_t unadmitted = 128) {
  http::ServeOptions options;
  options.max_connections = held;
  options.max_extra_connections = extras;
  options.max_unadmitted = unadmitted;
  return std::make_shared<http::Shared>(std::make_shared<const http::Router>(), options);
}

TEST(Admission, PlacesFillInTurnAndComeBackWhenTheirLastHolderLetsGo) {
  auto shared = shared_with(2, 1);
  std::vector<std::shared_ptr<http::Shared::Slot>> slots;
  for (int i = 0; i < 4; ++i) slots.push_back(http::Shared::enter(shared));
  EXPECT_EQ(slots[0]->place(), Place::held);
  EXPECT_EQ(slots[1]->place(), Place::held);
  EXPECT_EQ(slots[2]->place(), Place::extra);
  EXPECT_EQ(slots[3]->place(), Place::refused);
  EXPECT_EQ(shared->open_count(), std::make_pair(size_t{2}, size_t{1}));

  // A refused connection holds no place; a place held by two (a connection and the WebSocket
  // it became) comes back only when both let go.
  slots[3].reset();
  auto socket_share = slots[0];
  slots[0].reset();
  EXPECT_EQ(http::Shared::enter(shared)->place(), Place::refused);
  socket_share.reset();
  EXPECT_EQ(shared->open_count(), std::make_pair(size_t{1}, size_t{1}));
  auto again = http::Shared::enter(shared);
  EXPECT_EQ(again->place(), Place::held);
  slots[2].reset();
  EXPECT_EQ(http::Shared::enter(shared)->place(), Place::extra);
  EXPECT_EQ(shared->open_count(), std::make_pair(size_t{2}, size_t{0}));
}

TEST(Admission, NoBoundOnConnectionsHoldsEveryOne) {
  auto shared = shared_with(0, 0);
  std::vector<std::shared_ptr<http::Shared::Slot>> slots;
  for (int i = 0; i < 1000; ++i) slots.push_back(http::Shared::enter(shared));
  for (const auto& s : slots) ASSERT_EQ(s->place(), Place::held);
}

// A connection as the list sees it, counting how often it was refused.
struct Fake : http::Listed, std::enable_shared_from_this<Fake> {
  std::shared_ptr<http::Listed> share() override { return gone ? nullptr : shared_from_this(); }
  void refuse() override { ++refused; }
  bool gone = false;  // its last owner has let go, as far as share() can tell
  int refused = 0;
};

std::vector<std::shared_ptr<Fake>> fakes(size_t n) {
  std::vector<std::shared_ptr<Fake>> out;
  for (size_t i = 0; i < n; ++i) out.push_back(std::make_shared<Fake>());
  return out;
}

TEST(Admission, PastTheBoundTheOldestUnadmittedIsRefusedFirst) {
  auto shared = shared_with(0, 0, 2);
  auto c = fakes(5);
  shared->list(c[0].get());
  shared->list(c[1].get());
  EXPECT_EQ(c[0]->refused + c[1]->refused, 0);
  shared->list(c[2].get());
  EXPECT_EQ(c[0]->refused, 1);
  EXPECT_EQ(c[1]->refused, 0);
  EXPECT_EQ(shared->unadmitted_count(), 2u);

  // An admitted one leaves the list and is never refused; the next oldest goes instead.
  shared->unlist(c[1].get());
  shared->unlist(c[1].get());  // twice, or never listed: nothing happens
  shared->unlist(c[0].get());
  shared->list(c[3].get());
  EXPECT_EQ(shared->unadmitted_count(), 2u);
  shared->list(c[4].get());
  EXPECT_EQ(c[1]->refused, 0);
  EXPECT_EQ(c[2]->refused, 1);
  EXPECT_EQ(c[3]->refused, 0);
  EXPECT_EQ(c[0]->refused, 1);
  for (auto& f : c) shared->unlist(f.get());
  EXPECT_EQ(shared->unadmitted_count(), 0u);
}

TEST(Admission, AnOldestThatIsGoingAlreadyIsDroppedWithoutARefusal) {
  auto shared = shared_with(0, 0, 1);
  auto c = fakes(2);
  shared->list(c[0].get());
  c[0]->gone = true;
  shared->list(c[1].get());
  EXPECT_EQ(c[0]->refused, 0);
  EXPECT_EQ(shared->unadmitted_count(), 1u);
  shared->unlist(c[0].get());  // its end unlists it: off the list already
  EXPECT_EQ(shared->unadmitted_count(), 1u);
  shared->unlist(c[1].get());
}

TEST(Admission, ABoundOfNoneStillKeepsTheNewest) {
  auto shared = shared_with(0, 0, 0);
  auto c = fakes(2);
  shared->list(c[0].get());
  EXPECT_EQ(c[0]->refused, 0);
  shared->list(c[1].get());
  EXPECT_EQ(c[0]->refused, 1);
  EXPECT_EQ(c[1]->refused, 0);
  shared->unlist(c[1].get());
}

}  // namespace
