#include "platform/plugins/common/registry.h"

#include <gtest/gtest.h>

namespace {

struct Item {
  uint64_t id;
};

TEST(Registry, IdsAreNeverReusedAndARefusalSpendsNone) {
  plugins::Registry<Item> registry;
  auto keep = [](uint64_t id, bool) { return std::make_shared<Item>(Item{id}); };
  EXPECT_EQ(registry.add(keep), 1u);
  EXPECT_EQ(registry.add([](uint64_t, bool) { return std::shared_ptr<Item>(); }), 0u);
  EXPECT_EQ(registry.add(keep), 2u);
  registry.erase(2);
  EXPECT_EQ(registry.find(2), nullptr);
  EXPECT_EQ(registry.add(keep), 3u);
  ASSERT_NE(registry.find(1), nullptr);
  EXPECT_EQ(registry.find(1)->id, 1u);
  EXPECT_EQ(registry.size(), 2u);
}

TEST(Registry, CloseHandsOverEverythingAndTellsLaterAdds) {
  plugins::Registry<Item> registry;
  auto keep = [](uint64_t id, bool) { return std::make_shared<Item>(Item{id}); };
  registry.add(keep);
  registry.add(keep);
  EXPECT_EQ(registry.close().size(), 2u);
  bool seen_closed = false;
  EXPECT_EQ(registry.add([&](uint64_t id, bool closed) {
    seen_closed = closed;
    return std::make_shared<Item>(Item{id});
  }),
            3u);
  EXPECT_TRUE(seen_closed);
  EXPECT_EQ(registry.size(), 3u);  // close() ends nothing itself; the plug-in does
}

}  // namespace
