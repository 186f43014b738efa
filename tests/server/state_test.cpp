#include "src/server/state.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace {

// xxxxxxxx-xxxx-4xxx-Yxxx-xxxxxxxxxxxx, lower-case hex, Y one of 8 9 a b
bool is_uuid_v4(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(ServerState, UuidsAreVersion4LowerCaseAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = server::new_uuid_v4();
    EXPECT_TRUE(is_uuid_v4(id)) << id;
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
