#include "platform/url/url_pattern.h"

#include <gtest/gtest.h>

namespace {

struct MatchCase {
  const char* pattern;
  std::vector<const char*> admitted;
  std::vector<const char*> refused;
};

const MatchCase kMatchCases[] = {
    // The shapes the grants and the fetch allow-list use.
    {"https://app.velmot.dev",
     {"https://app.velmot.dev", "https://app.velmot.dev/any/path?q=1#f", "https://app.velmot.dev:443/",
      "https://APP.Velmot.dev/", "https://user:pw@app.velmot.dev/"},
     {"https://app.velmot.dev:8443/", "http://app.velmot.dev/", "https://x.app.velmot.dev/",
      "https://app.velmot.dev.evil.example/", "wss://app.velmot.dev/", "https://app.velmot.de/"}},
    {"http://localhost:3000",
     {"http://localhost:3000", "http://localhost:3000/x/y?z#w"},
     {"http://127.0.0.1:3000/", "http://localhost:3001/", "http://localhost/", "https://localhost:3000/",
      "http://localhost:30000/"}},
    {"http://localhost:51050/**",
     {"http://localhost:51050", "http://localhost:51050/", "http://localhost:51050/a/b/c?x=1#y",
      "http://LOCALHOST:51050/session"},
     {"http://127.0.0.1:51050/", "http://[::1]:51050/", "http://localhost/", "http://localhost:51055/",
      "https://localhost:51050/", "ws://localhost:51050/"}},
    // Named groups stop at the component's delimiter and need at least one character.
    {"https://:sub.example.com/users/:id",
     {"https://a.example.com/users/42"},
     {"https://a.b.example.com/users/42", "https://a.example.com/users/42/x", "https://a.example.com/users/",
      "https://example.com/users/42"}},
    // Modifiers, with the path's automatic "/" prefix.
    {"https://example.com/products/:id?",
     {"https://example.com/products", "https://example.com/products/2"},
     {"https://example.com/products/", "https://example.com/products/2/3"}},
    {"https://example.com/files/:path+",
     {"https://example.com/files/a", "https://example.com/files/a/b/c"},
     {"https://example.com/files", "https://example.com/files/"}},
    {"https://example.com/files/:path*",
     {"https://example.com/files", "https://example.com/files/a/b"},
     {"https://example.com/filesx"}},
    {"http{s}?://example.com/", {"http://example.com/x", "https://example.com"}, {"ftp://example.com/"}},
    {"https://{:sub.}?example.com",
     {"https://example.com", "https://www.example.com"},
     {"https://a.b.example.com", "https://wwwexample.com"}},
    {"https://{:label.}+example.com",
     {"https://a.example.com", "https://a.b.example.com"},
     {"https://example.com", "https://.example.com"}},
    // "*" takes any run, delimiters included.
    {"https://*.example.com", {"https://a.b.example.com/"}, {"https://example.com/"}},
    {"https://example.com:*", {"https://example.com:8443/", "https://example.com/"}, {"http://example.com/"}},
    {"https://example.com/a/*/c",
     {"https://example.com/a/b/x/c", "https://example.com/a//c"},
     {"https://example.com/a/c", "https://example.com/a/b/d"}},
    {"http://localhost:51050/api/*",
     {"http://localhost:51050/api/", "http://localhost:51050/api/x/y"},
     {"http://localhost:51050/api", "http://localhost:51050/apix"}},
    {"https://example.com/(.*)", {"https://example.com/", "https://example.com/a/b"}, {"https://example.org/"}},
    // Explicit query and fragment; a "/" path still means any path.
    {"https://example.com/?q=1#top",
     {"https://example.com/?q=1#top", "https://example.com/x?q=1#top"},
     {"https://example.com/?q=2#top", "https://example.com/?q=1", "https://example.com/?q=1#bottom"}},
    {"https://alice@example.com",
     {"https://alice@example.com/", "https://alice:secret@example.com/"},
     {"https://bob@example.com/", "https://example.com/"}},
    // Fixed text is canonicalised the way the parser writes URLs.
    {"https://example.com/a\\*b", {"https://example.com/a*b"}, {"https://example.com/axxb"}},
    {"https://example.com/a b/./c/../d", {"https://example.com/a%20b/d", "https://example.com/a b/d"}, {}},
    {"HTTPS://example.com/x", {"https://example.com/x"}, {"https://example.com:444/x"}},
    // Fixed host text is read by the URL's host parser: case, IDNA and IPv4 forms as a URL has them.
    {"https://APP.Velmot.DEV",
     {"https://app.velmot.dev/", "https://APP.velmot.dev/x"},
     {"https://app.velmot.dev.evil.example/", "https://app.velmot.de/"}},
    {"https://\xEF\xBC\xA1\xEF\xBC\xB0\xEF\xBC\xB0.velmot.dev", {"https://app.velmot.dev/"}, {}},  // full-width
    {"https://B\xC3\xBC" "cher.de",
     {"https://xn--bcher-kva.de/", "https://b\xC3\xBC" "cher.de/", "https://B%C3%9Ccher.de/"},
     {"https://bucher.de/", "https://xn--bcher-kva.de.evil.example/"}},
    {"https://*.B\xC3\xBC" "cher.DE", {"https://www.xn--bcher-kva.de/"}, {"https://xn--bcher-kva.de/"}},
    {"https://\xE2\x98\x83.net", {"https://xn--n3h.net/"}, {"https://net/"}},
    {"https://{:sub.}?Stra\xC3\x9F" "e.de", {"https://xn--strae-oqa.de/", "https://a.xn--strae-oqa.de/"}, {"https://strasse.de/"}},
    {"http://0x7f.1:51050", {"http://127.0.0.1:51050/"}, {"http://0x7f.1.example:51050/"}},
    {"foo://Host", {"foo://Host/"}, {"foo://host/"}},  // opaque hosts keep their case
    // Colons of an IPv6 host are escaped, or they would start group names.
    {"http://[\\:\\:1]:51050/", {"http://[::1]:51050/x", "http://[0:0::1]:51050/"}, {"http://localhost:51050/"}},
    {"mailto:*", {"mailto:a@b.c", "mailto:"}, {"tel:123"}},
};

TEST(UrlPattern, MatchesParsedUrlsComponentByComponent) {
  for (const auto& c : kMatchCases) {
    auto pattern = url::UrlPattern::compile(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error().message;
    for (const char* text : c.admitted) {
      auto u = url::parse(text);
      ASSERT_TRUE(u) << text;
      EXPECT_TRUE(pattern->test(*u)) << c.pattern << " should admit " << text;
    }
    for (const char* text : c.refused) {
      auto u = url::parse(text);
      ASSERT_TRUE(u) << text;
      EXPECT_FALSE(pattern->test(*u)) << c.pattern << " should refuse " << text;
    }
  }
}

TEST(UrlPattern, SplitsConstructorStringsWithDefaults) {
  using P = url::UrlPattern;
  struct Case {
    const char* pattern;
    std::array<const char*, P::kComponentCount> components;
  };
  const Case cases[] = {
      {"https://app.velmot.dev", {"https", "*", "*", "app.velmot.dev", "", "*", "*", "*"}},
      {"http://localhost:51050/**", {"http", "*", "*", "localhost", "51050", "/**", "*", "*"}},
      {"https://example.com:443/x?", {"https", "*", "*", "example.com", "", "/x", "*", "*"}},
      {"https://u:1@h:8/p?q#f", {"https", "u", "1", "h", "8", "/p", "q", "f"}},
      {"https://u:p@h", {"https", "u:p", "*", "h", "", "*", "*", "*"}},  // ":p" is a group name, not a password
      {"https://h?q", {"https", "*", "*", "h", "", "*", "q", "*"}},
      {"https://a.c:hmm.example.com:8080", {"https", "*", "*", "a.c:hmm.example.com", "8080", "*", "*", "*"}},
      {"mailto:*", {"mailto", "*", "*", "", "", "*", "*", "*"}},
  };
  for (const auto& c : cases) {
    auto pattern = P::compile(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error().message;
    EXPECT_EQ(pattern->source(), c.pattern);
    for (int i = 0; i < P::kComponentCount; ++i) {
      EXPECT_EQ(pattern->component(static_cast<P::Component>(i)), c.components[i]) << c.pattern << " component " << i;
    }
  }
}

TEST(UrlPattern, RefusesWhatItCannotMatchFaithfully) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com/:id(\\d+)", "regular-expression group \"(\\d+)\" is not supported"},
      {"/relative/path", "no scheme"},
      {"https://example.com:99999", "invalid port \"99999\""},
      {"https://example.com:8a", "invalid port \"8a\""},
      {"https://exa mple.com", "invalid host"},
      {"https://ex{ample.com", "\"{\" without a matching \"}\""},
      {"https://example.com/:a/:a", "duplicate group name \"a\""},
      {"https://example.com/\\", "trailing \"\\\""},
      {"htt p://x", "invalid scheme \"htt p\""},
      {"https://example.com/:n\xC3\xA4me", "group names must be ASCII identifiers"},
      {"https://example.com/(", "malformed regular-expression group"},
      {"https://example.com/a}", "unexpected \"}\""},
      {"http://[::1]:51050/", "\":\" without a group name"},
      {"https://app%00.velmot.dev", "hostname \"app%00.velmot.dev\": invalid host \"app%00.velmot.dev\": invalid domain character"},
      {"https://\xD7\x90" "a.com", "invalid international domain name"},
      {"https://xn--pokxncvks.com", "invalid international domain name"},
  };
  for (const auto& [text, why] : cases) {
    auto pattern = url::UrlPattern::compile(text);
    ASSERT_FALSE(pattern) << text;
    EXPECT_NE(pattern.error().message.find(why), std::string::npos) << text << " -> " << pattern.error().message;
    EXPECT_TRUE(pattern.error().message.starts_with("invalid URL pattern \"")) << pattern.error().message;
  }
}

TEST(UrlPattern, LongAndAdversarialTextsMatchInOnePass) {
  // Nested wildcards that make backtracking matchers explode stay linear here.
  auto pattern = url::UrlPattern::compile("http://localhost:51050/*a*a*a*a*a*a*b");
  ASSERT_TRUE(pattern);
  auto u = url::parse("http://localhost:51050/" + std::string(100000, 'a'));
  ASSERT_TRUE(u);
  EXPECT_FALSE(pattern->test(*u));
  u = url::parse("http://localhost:51050/" + std::string(100000, 'a') + "b");
  ASSERT_TRUE(u);
  EXPECT_TRUE(pattern->test(*u));
}

}  // namespace
