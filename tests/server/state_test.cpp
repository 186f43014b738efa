#include "src/server/state.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

TEST(ServerState, UuidsAreVersion4LowerCaseAndDistinct) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = server::new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ServerState, Rfc3339FractionRule) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{2024y / 3 / 9} + 7h + 5min + 3s;
  const struct {
    long long ns;
    const char* text;
  } cases[] = {
      {0, "2024-03-09T07:05:03+00:00"},
      {120000000, "2024-03-09T07:05:03.120+00:00"},
      {1000, "2024-03-09T07:05:03.000001+00:00"},
      {123456000, "2024-03-09T07:05:03.123456+00:00"},
      {1, "2024-03-09T07:05:03.000000001+00:00"},
      {999999999, "2024-03-09T07:05:03.999999999+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::format_rfc3339(base + nanoseconds(c.ns)), c.text) << c.ns;
  }
}

TEST(ServerState, WsChannelWeighsMessageData) {
  auto [tx, rx] = server::make_ws_channel();
  tx.send({server::WsMessage::Kind::Binary, std::string(1000, 'x')});
  tx.send({server::WsMessage::Kind::Close, {}});
  EXPECT_EQ(tx.queued_weight(), 1000u);
  rx.try_recv();
  EXPECT_EQ(tx.queued_weight(), 0u);
}

}  // namespace
