#include "platform/url/url.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* input;
  const char* base;      // nullptr: no base
  const char* expected;  // the written-back form, or "!" followed by the failure text
  const char* origin = nullptr;  // checked when given
};

const char* const kBase = "http://example.org/foo/bar";

// One table over the parser's whole surface; each row is read without a base unless it names one.
const Case kCases[] = {
    // Schemes, default ports, serialisation.
    {"http://example.com/", nullptr, "http://example.com/", "http://example.com"},
    {"HtTP://EXAMPLE.COM:80/a", nullptr, "http://example.com/a", "http://example.com"},
    {"https://example.com:443", nullptr, "https://example.com/", "https://example.com"},
    {"https://example.com:0443/", nullptr, "https://example.com/"},
    {"https://app.velmot.dev/x?y#z", nullptr, "https://app.velmot.dev/x?y#z", "https://app.velmot.dev"},
    {"http://localhost:3000", nullptr, "http://localhost:3000/", "http://localhost:3000"},
    {"http://example.com:8080", nullptr, "http://example.com:8080/", "http://example.com:8080"},
    {"http://f:/c", nullptr, "http://f/c"},
    {"http://f:65535/", nullptr, "http://f:65535/"},
    {"ws://x:80/", nullptr, "ws://x/"},
    {"wss://x:443", nullptr, "wss://x/"},
    {"ftp://x:21/", nullptr, "ftp://x/", "ftp://x"},
    {"ws://LOCALHOST:51050", nullptr, "ws://localhost:51050/"},
    {"foo://x:80/", nullptr, "foo://x:80/", "null"},
    {"http:/h", nullptr, "http://h/"},
    {"http:h", nullptr, "http://h/"},
    {"http:\\\\h\\a\\b", nullptr, "http://h/a/b"},
    {"http://h\\a", nullptr, "http://h/a"},
    {"a+b-c.d:x", nullptr, "a+b-c.d:x"},
    {"  http://h/\t\na\r  ", nullptr, "http://h/a"},
    {"\x01http://h/\x1f", nullptr, "http://h/"},
    {"blob:https://a.b:8/x", nullptr, "blob:https://a.b:8/x", "https://a.b:8"},
    // Ports.
    {"http://f:65536/", nullptr, "!invalid port number"},
    {"http://f:8a/", nullptr, "!invalid port number"},
    {"http://f:-1/", nullptr, "!invalid port number"},
    {"http://h:80:80/", nullptr, "!invalid port number"},
    {"http://h:99999999999999999999/", nullptr, "!invalid port number"},
    // IPv4 in all the forms a host may take.
    {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
    {"http://2130706433/", nullptr, "http://127.0.0.1/"},
    {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/"},
    {"http://127.1/", nullptr, "http://127.0.0.1/"},
    {"http://0x/", nullptr, "http://0.0.0.0/"},
    {"http://1.2.3.4./", nullptr, "http://1.2.3.4/"},
    {"http://4294967295/", nullptr, "http://255.255.255.255/"},
    {"http://%30%78%63%30%2e%30%32%35%30.01/", nullptr, "http://192.168.0.1/"},
    {"http://09.foo/", nullptr, "http://09.foo/"},
    {"http://foo.09../", nullptr, "http://foo.09../"},  // only one trailing empty label is dropped
    {"http://\xEF\xBC\x90\xEF\xBC\xB8\xEF\xBD\x83\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x95\xEF\xBC\x90"
     "\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x91", nullptr, "http://192.168.0.1/"},  // full-width "0Xc0.0250.01"
    {"http://192.168.0.257/", nullptr, "!invalid IPv4 address"},
    {"http://256.0.0.1/", nullptr, "!invalid IPv4 address"},
    {"http://4294967296/", nullptr, "!invalid IPv4 address"},
    {"http://1.2.3.4.5/", nullptr, "!invalid IPv4 address"},
    {"http://1.2.3.09/", nullptr, "!invalid IPv4 address"},
    {"http://foo.09/", nullptr, "!invalid IPv4 address"},
    {"http://1..2/", nullptr, "!invalid IPv4 address"},
    {"http://999999999999999999999/", nullptr, "!invalid IPv4 address"},
    // IPv6 with compression.
    {"http://[::1]:51050/", nullptr, "http://[::1]:51050/", "http://[::1]:51050"},
    {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/"},
    {"http://[1:0::]/", nullptr, "http://[1::]/"},
    {"http://[0:0::0:0:8]/", nullptr, "http://[::8]/"},
    {"http://[1:0:0:0:1:0:0:0]/", nullptr, "http://[1::1:0:0:0]/"},  // first of two longest runs
    {"http://[1:0:0:2::3:0]/", nullptr, "http://[1::2:0:0:3:0]/"},
    {"http://[1:2:0:4:5:6:7:8]/", nullptr, "http://[1:2:0:4:5:6:7:8]/"},  // a single zero is not compressed
    {"http://[2001:DB8::1]/", nullptr, "http://[2001:db8::1]/"},
    {"http://[::127.0.0.1]/", nullptr, "http://[::7f00:1]/"},
    {"http://[::ffff:192.168.1.1]/", nullptr, "http://[::ffff:c0a8:101]/"},
    {"foo://[::1]/", nullptr, "foo://[::1]/"},
    {"http://[::1/", nullptr, "!invalid IPv6 address"},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, "!invalid IPv6 address"},
    {"http://[1::2::3]/", nullptr, "!invalid IPv6 address"},
    {"http://[:1]/", nullptr, "!invalid IPv6 address"},
    {"http://[1:2]/", nullptr, "!invalid IPv6 address"},
    {"http://[::1.2.3.]/", nullptr, "!invalid IPv6 address"},
    {"http://[::1.2.3.4.5]/", nullptr, "!invalid IPv6 address"},
    {"http://[::01.2.3.4]/", nullptr, "!invalid IPv6 address"},
    {"http://[1:2:3:4:5:6:7::1.2.3.4]/", nullptr, "!invalid IPv6 address"},
    {"http://[g::1]/", nullptr, "!invalid IPv6 address"},
    // Domains: IDNA, percent-decoding, forbidden characters.
    {"http://B\xC3\xBC" "cher.DE/", nullptr, "http://xn--bcher-kva.de/", "http://xn--bcher-kva.de"},
    {"http://XN--BCHER-KVA.de/", nullptr, "http://xn--bcher-kva.de/"},
    {"http://B\xC3\x9C" "CHER.de/", nullptr, "http://xn--bcher-kva.de/"},  // upper-case non-ASCII letter
    {"http://b%C3%BCcher.de/", nullptr, "http://xn--bcher-kva.de/"},
    {"http://fa\xC3\x9F.de/", nullptr, "http://xn--fa-hia.de/"},          // not mapped to "ss"
    {"http://\xEF\xBC\xA7\xEF\xBC\xAF.com/", nullptr, "http://go.com/"},  // full-width letters
    {"http://a\xE3\x80\x82" "b/", nullptr, "http://a.b/"},                // ideographic full stop
    {"http://a_b.com/", nullptr, "http://a_b.com/"},
    {"http://ab--c.b\xC3\xBC" "cher.de/", nullptr, "http://ab--c.xn--bcher-kva.de/"},
    {"http://xn--a/", nullptr, "!invalid international domain name"},
    {"http://xn--/", nullptr, "!invalid international domain name"},
    {"http://\xC2\xAD/", nullptr, "!invalid international domain name"},  // maps to nothing
    {"http://%ef%bf%bd/", nullptr, "!invalid international domain name"},
    {"http://a\xE2\x80\x8D" "b\xC3\xBC/", nullptr, "!invalid international domain name"},  // joiner out of context
    // UTS #46, non-transitional, with the bidi and joiner rules and the hyphen and length checks off.
    {"https://%e2%98%83", nullptr, "https://xn--n3h/"},                           // emoji
    {"http://\xE2\x98\x83.net/", nullptr, "http://xn--n3h.net/"},
    {"http://\xF0\x9F\x92\xA9/", nullptr, "http://xn--ls8h/"},
    {"http://XN--LS8H/", nullptr, "http://xn--ls8h/"},                            // ASCII A-labels are checked, kept
    {"http://xn--mnchen-3ya.\xC3\xBC/", nullptr, "http://xn--mnchen-3ya.xn--tda/"},
    {"https://\xC3\x9F/", nullptr, "https://xn--zca/"},                          // "ß" is not "ss"
    {"http://xn--zca/", nullptr, "http://xn--zca/"},
    {"http://\xEF\xAC\x81.de/", nullptr, "http://fi.de/"},                       // mapped ligature
    {"http://a_b\xC3\xBC/", nullptr, "http://xn--a_b-joa/"},                     // ASCII punctuation in a label
    {"http://-x-.b\xC3\xBC/", nullptr, "http://-x-.xn--b-eha/"},                 // hyphens anywhere
    {"http://a.\xD7\x90/", nullptr, "http://a.xn--4db/"},
    {"http://\xD7\x90" "1/", nullptr, "http://xn--1-zhc/"},
    {"http://\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8C\xE0\xA4\xB7/", nullptr, "http://xn--11b2ezcs70k/"},  // ZWNJ after a virama
    {"http://%ef%bc%85%ef%bc%94%ef%bc%91.com/", nullptr, "!invalid domain character"},  // full-width "%41"
    {"http://\xD7\x90" "a/", nullptr, "!invalid international domain name"},    // bidi: R and L in one label
    {"http://0a.\xD7\x90/", nullptr, "!invalid international domain name"},     // bidi: a label starting with a digit
    {"http://a\xE2\x80\x8C" "b/", nullptr, "!invalid international domain name"},  // ZWNJ out of context
    {"http://\xCC\x81x/", nullptr, "!invalid international domain name"},       // leading combining mark
    {"http://a.b.c.XN--pokxncvks/", nullptr, "!invalid international domain name"},  // broken Punycode
    {"http://10.0.0.xn--pokxncvks/", nullptr, "!invalid international domain name"},
    {"http://xn--ascii-/", nullptr, "!invalid international domain name"},
    {"http://a b/", nullptr, "!invalid domain character"},
    {"http://a<b/", nullptr, "!invalid domain character"},
    {"http://%zz/", nullptr, "!invalid domain character"},
    {"http://ex%00ample/", nullptr, "!invalid domain character"},
    {"http://a%2fb/", nullptr, "!invalid domain character"},
    {"http://a^b/", nullptr, "!invalid domain character"},
    {"foo://H%41/", nullptr, "foo://H%41/"},  // opaque hosts keep case and escapes
    {"sc://\xC3\xB1/", nullptr, "sc://%C3%B1/"},
    {"foo://a b/", nullptr, "!invalid domain character"},
    {"foo://a<b/", nullptr, "!invalid domain character"},
    // Empty hosts.
    {"http://", nullptr, "!empty host"},
    {"http:///", nullptr, "!empty host"},
    {"http://:80/", nullptr, "!empty host"},
    {"http://user@/", nullptr, "!empty host"},
    {"https://@/www.example.com", nullptr, "!empty host"},
    {"http://?x", nullptr, "!empty host"},
    {"foo://", nullptr, "foo://"},
    {"foo://@/x", nullptr, "!empty host"},
    // Credentials.
    {"http://us er:pa:ss@h/", nullptr, "http://us%20er:pa%3Ass@h/"},
    {"http://a@b@c/", nullptr, "http://a%40b@c/"},
    {"http://:pw@h/", nullptr, "http://:pw@h/"},
    {"http://::@c@d:2", nullptr, "http://:%3A%40c@d:2/"},
    {"http://&a:foo(b]c@d:2/", nullptr, "http://&a:foo(b%5Dc@d:2/"},
    {"http://u:@h/", nullptr, "http://u@h/"},
    // Percent-encoding sets of path, query and fragment.
    {"http://h/a b<>\"`{}|^", nullptr, "http://h/a%20b%3C%3E%22%60%7B%7D|%5E"},
    {"http://h/^?^#^", nullptr, "http://h/%5E?^#^"},  // "^" is encoded in paths only
    {"foo://h/a^b", nullptr, "foo://h/a%5Eb"},
    {"mailto:a^b", nullptr, "mailto:a^b"},
    {"http://h/?a b'\"<>`#f g`<\"", nullptr, "http://h/?a%20b%27%22%3C%3E`#f%20g%60%3C%22"},
    {"foo://h/?a'b", nullptr, "foo://h/?a'b"},  // "'" only encoded in special queries
    {"http://h/\xC3\xA9?\xC3\xA9#\xC3\xA9", nullptr, "http://h/%C3%A9?%C3%A9#%C3%A9"},
    {"http://h/%zz%2F%41", nullptr, "http://h/%zz%2F%41"},  // escapes stay as written
    {"http://h/\xFF", nullptr, "http://h/%EF%BF%BD"},       // invalid UTF-8 becomes U+FFFD
    {"http://h/a#b#c", nullptr, "http://h/a#b#c"},
    // Dot segments.
    {"http://h/a/b/../c", nullptr, "http://h/a/c"},
    {"http://h/a/./b/.", nullptr, "http://h/a/b/"},
    {"http://h/..", nullptr, "http://h/"},
    {"http://h/a/%2e%2E/b", nullptr, "http://h/b"},
    {"http://h/a/.%2E/b/%2e/", nullptr, "http://h/b/"},
    {"http://h/a/.../b", nullptr, "http://h/a/.../b"},
    {"http://h/a/..?q", nullptr, "http://h/?q"},
    {"foo://h/a/../b", nullptr, "foo://h/b"},
    {"foo:/a/../b", nullptr, "foo:/b"},
    {"web+demo:/.//not-a-host/", nullptr, "web+demo:/.//not-a-host/"},
    {"web+demo:/path/..//not-a-host/", nullptr, "web+demo:/.//not-a-host/"},
    // Opaque paths.
    {"mailto:a@b.c", nullptr, "mailto:a@b.c", "null"},
    {"mailto:", nullptr, "mailto:"},
    {"tel:+1-555", nullptr, "tel:+1-555"},
    {"data:text/plain,hi there", nullptr, "data:text/plain,hi there"},
    {"data:a ?b", nullptr, "data:a%20?b"},
    {"foo:\\\\h\\a", nullptr, "foo:\\\\h\\a"},
    {"javascript:alert(1)\x7f", nullptr, "javascript:alert(1)%7F"},
    // File URLs.
    {"file:///C:/x", nullptr, "file:///C:/x", "null"},
    {"file://localhost/x", nullptr, "file:///x"},
    {"file://LOCALHOST/x", nullptr, "file:///x"},
    {"file://C|/x", nullptr, "file:///C:/x"},
    {"file:c:\\x", nullptr, "file:///c:/x"},
    {"file://h/x", nullptr, "file://h/x"},
    {"file:/x/../../y", nullptr, "file:///y"},
    {"file:///C:/../x", nullptr, "file:///C:/x"},
    {"file:", nullptr, "file:///"},
    {"file://[::1/", nullptr, "!invalid IPv6 address"},
    // Relative references.
    {"baz", kBase, "http://example.org/foo/baz"},
    {"../x", kBase, "http://example.org/x"},
    {"/../../x", kBase, "http://example.org/x"},
    {".%2e/x", kBase, "http://example.org/x"},
    {"a/./b/%2E%2E/c", kBase, "http://example.org/foo/a/c"},
    {"//h/p", kBase, "http://h/p"},
    {"\\\\h\\p", kBase, "http://h/p"},
    {"?q", kBase, "http://example.org/foo/bar?q"},
    {"#f", kBase, "http://example.org/foo/bar#f"},
    {"", kBase, "http://example.org/foo/bar"},
    {"http:x", kBase, "http://example.org/foo/x"},
    {"https:x", kBase, "https://x/"},
    {"1http://x", kBase, "http://example.org/foo/1http://x"},
    {"//", kBase, "!empty host"},
    {"c", "foo:/a/b", "foo:/a/c"},
    {"#f", "mailto:x?y", "mailto:x?y#f"},
    {"y", "mailto:x", "!relative URL without a base"},
    {"..", "file:///C:/a/b", "file:///C:/"},
    {"/x", "file:///C:/a", "file:///C:/x"},
    {"/x", "file://h/a", "file://h/x"},
    {"?q", "file:///a/b", "file:///a/b?q"},
    {"test", "file:///tmp/mock/path", "file:///tmp/mock/test"},
    {"//server/file", "file:///tmp/mock/path", "file://server/file"},
    {"//C|/foo/bar", "file:///tmp/mock/path", "file:///C:/foo/bar"},
    {"foo:////://///", nullptr, "foo:////://///"},
    // Without a base.
    {"/a", nullptr, "!relative URL without a base"},
    {"", nullptr, "!relative URL without a base"},
    {"//x", nullptr, "!relative URL without a base"},
    {"?q", nullptr, "!relative URL without a base"},
    {"1http://x", nullptr, "!relative URL without a base"},
    {"localhost:51050", nullptr, "localhost:51050"},  // a scheme, not a host
};

TEST(UrlParse, Table) {
  for (const auto& c : kCases) {
    std::optional<url::Url> base;
    if (c.base) {
      auto b = url::parse(c.base);
      ASSERT_TRUE(b) << c.base;
      base = *b;
    }
    auto u = url::parse(c.input, base ? &*base : nullptr);
    const std::string expected = c.expected;
    if (expected.starts_with('!')) {
      EXPECT_FALSE(u) << c.input << " parsed as " << (u ? u->href() : "");
      if (!u) {
        EXPECT_EQ(u.error().message, expected.substr(1)) << c.input;
      }
      continue;
    }
    ASSERT_TRUE(u) << c.input << ": " << u.error().message;
    EXPECT_EQ(u->href(), expected) << c.input;
    if (c.origin) {
      EXPECT_EQ(u->origin(), c.origin) << c.input;
    }
    // What the parser writes it must read back unchanged.
    auto again = url::parse(u->href());
    ASSERT_TRUE(again) << u->href() << ": " << again.error().message;
    EXPECT_EQ(again->href(), u->href());
  }
}

TEST(UrlParse, LabelAndNameLengthsAreLeftToTheResolver) {
  const std::string a60(60, 'a'), a63(63, 'a'), a64(64, 'a');
  const std::string long_name = a60 + "." + a60 + "." + a60 + "." + a60 + "." + a60;  // 304 octets
  const struct {
    std::string host, expected;
  } cases[] = {
      {a63 + ".com", a63 + ".com"},
      {a64 + ".com", a64 + ".com"},
      {a64 + ".b\xC3\xBC", a64 + ".xn--b-eha"},                         // through IDNA
      {"\xC3\xBC" + a60, "xn--" + a60 + "-egg"},                        // a 65-octet A-label
      {long_name + ".b\xC3\xBC", long_name + ".xn--b-eha"},
  };
  for (const auto& c : cases) {
    auto u = url::parse("https://" + c.host + "/");
    ASSERT_TRUE(u) << c.host << ": " << u.error().message;
    EXPECT_EQ(u->host, c.expected);
  }
}

// A NUL, raw or escaped, ends nothing: the host holding it is refused wherever it stands, also
// when what follows it is international (and so goes through IDNA) or sits before a port.
TEST(UrlParse, NulInAHostIsRefusedWhereverItStands) {
  using namespace std::string_literals;
  const std::string hosts[] = {"app.velmot.dev", "staging.velmot.dev", "localhost", "127.0.0.1"};
  const std::string nuls[] = {"\0"s, "%00"};
  const std::string tails[] = {"", "x", "%C3%A9", "\xC3\xA9"};
  const std::string ports[] = {"", ":51050"};
  for (const auto& host : hosts) {
    // After each label in turn: the first, a middle one, the last.
    for (size_t at = host.find('.'); ; at = host.find('.', at + 1)) {
      const size_t cut = at == std::string::npos ? host.size() : at;
      for (const auto& nul : nuls) {
        for (const auto& tail : tails) {
          for (const auto& port : ports) {
            const std::string input = "https://" + host.substr(0, cut) + nul + tail + host.substr(cut) + port + "/x";
            auto u = url::parse(input);
            EXPECT_FALSE(u) << testing::PrintToString(input) << " parsed as " << (u ? u->href() : "");
            if (!u) {
              EXPECT_EQ(u.error().message, url::kInvalidDomainCharacter) << testing::PrintToString(input);
            }
            // A blob URL takes the origin of the URL inside it, and there is none.
            auto blob = url::parse("blob:" + input);
            ASSERT_TRUE(blob) << testing::PrintToString(input);
            EXPECT_EQ(blob->origin(), "null") << testing::PrintToString(input);
          }
        }
      }
      if (at == std::string::npos) break;
    }
  }
}

TEST(UrlParse, ComponentsOfAParsedUrl) {
  auto u = url::parse("HTTPS://User:Pw@LocalHost:51050/a/b?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "User");
  EXPECT_EQ(u->password, "Pw");
  EXPECT_EQ(u->host, "localhost");
  EXPECT_EQ(u->port, 51050);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_EQ(u->fragment, "frag");

  auto bare = url::parse("http://localhost:80");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->port, std::nullopt);  // the default port is not kept
  EXPECT_EQ(bare->path, "/");
  EXPECT_EQ(bare->query, std::nullopt);

  auto mail = url::parse("mailto:x?");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->host, std::nullopt);
  EXPECT_TRUE(mail->opaque_path);
  EXPECT_EQ(mail->query, "");  // an empty query is kept apart from none
  EXPECT_EQ(mail->host_str(), "");
}

}  // namespace
