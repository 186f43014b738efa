#include "platform/semver/semver.h"

#include <gtest/gtest.h>

namespace {

TEST(Semver, ParsesAndWritesBack) {
  for (const char* text : {"0.7.0", "1.2.3-alpha.1", "1.2.3-0.3.7", "1.0.0-x-y.7z.92+exp.sha.5114f85",
                           "1.0.0+20130313144700", "18446744073709551615.0.0"}) {
    auto v = semver::parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error().message;
    EXPECT_EQ(semver::to_string(*v), text);
  }
  auto v = semver::parse("1.0.0-rc.1+b.2");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "b.2");
}

TEST(Semver, RefusesMalformedVersions) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "v1.2.3", "1.2.3-", "1.2.3-a..b",
                           "1.2.3-01", "1.2.3+", "1.2.3+a_b", " 1.2.3", "1.2.-3", "18446744073709551616.0.0"}) {
    auto v = semver::parse(text);
    EXPECT_FALSE(v) << text;
    if (!v) {
      EXPECT_NE(v.error().message.find("invalid version"), std::string::npos);
    }
  }
}

TEST(Semver, ComparesByPrecedence) {
  // Each is lower than the next.
  const char* ordered[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1",            "1.1.0",         "1.10.0",           "2.0.0",
                           "10.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = semver::parse(ordered[i]), b = semver::parse(ordered[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(semver::compare(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(semver::compare(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  auto a = semver::parse("1.0.0+a"), b = semver::parse("1.0.0+b");
  EXPECT_EQ(semver::compare(*a, *b), 0);  // build metadata has no precedence
  auto big1 = semver::parse("1.0.0-99999999999999999999998"), big2 = semver::parse("1.0.0-99999999999999999999999");
  EXPECT_LT(semver::compare(*big1, *big2), 0);
}

}  // namespace
