#include "platform/url/glob.h"

#include <gtest/gtest.h>

namespace {

struct GlobCase {
  const char* pattern;
  const char* text;
  bool match;
};

TEST(Glob, MatchesWholeTextCaseSensitively) {
  const GlobCase cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "xmain", false},
      {"mailto:*", "mailto:", true},  // "*" matches the empty run
      {"mailto:*", "mailto:a@b.c", true},
      {"http://*", "http://a/b/c?d#e", true},  // across "/"
      {"http://*", "http:/a", false},
      {"http://*", "HTTP://a", false},
      {"*", "", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"a**b", "a/x/b", true},
      {"*a", "aaaa", true},
      {"*ab", "aaaab", true},
      {"*ab", "aaaba", false},
      {"?", "", false},
      {"?", "x", true},
      {"?", "\xC3\xA9", true},  // one character, not one byte
      {"??", "\xC3\xA9", false},
      {"m??n", "main", true},
      {"[abc]x", "bx", true},
      {"[abc]x", "dx", false},
      {"[a-c]", "b", true},
      {"[a-c]", "B", false},
      {"[!a-c]", "d", true},
      {"[!a-c]", "a", false},
      {"[^a-c]", "a", false},
      {"[]]", "]", true},      // "]" first in a class is literal
      {"[!]]", "a", true},
      {"[a-]", "-", true},     // "-" last in a class is literal
      {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"win[0-9]", "win7", true},
      {"win[0-9]", "win", false},
  };
  for (const auto& c : cases) {
    auto g = url::Glob::compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern << ": " << g.error().message;
    EXPECT_EQ(g->matches(c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

TEST(Glob, RefusesMalformedPatterns) {
  for (const char* p : {"[abc", "[!", "x\\", "[z-a]"}) {
    auto g = url::Glob::compile(p);
    ASSERT_FALSE(g) << p;
    EXPECT_NE(g.error().message.find(p), std::string::npos) << g.error().message;
  }
}

}  // namespace
