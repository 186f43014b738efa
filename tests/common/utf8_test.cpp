#include "platform/common/utf8.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  std::string bytes;
  bool valid;
  std::string lossy;
};

TEST(Utf8, ValidatesAndReplacesMaximalInvalidSubparts) {
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"\xFF", false, r},
      {"a\xC3", false, "a" + r},                      // truncated two-byte sequence
      {"\xE2\x82z", false, r + "z"},                   // truncated three-byte sequence is one U+FFFD
      {"\xED\xA0\x80", false, r + r + r},              // surrogate: every byte replaced
      {"\xC0\xAF", false, r + r},                      // overlong
      {"\xF4\x90\x80\x80", false, r + r + r + r},      // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vel::is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(vel::utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

}  // namespace

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
  const struct {
    std::string text, trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\n1.2.3\r\n", "1.2.3"},
      {"  a \n b  ", "a \n b"},
      {"\xC2\xA0\xE3\x80\x80v\xE2\x80\xA8\xC2\x85\xE2\x80\x8A", "v"},  // NBSP, ideographic space, LS, NEL, hair space
      {"\xE2\x80\x8Bv\xE2\x80\x8B", "\xE2\x80\x8Bv\xE2\x80\x8B"},      // zero-width space is no white space
      {"\xEF\xBF\xBD x \xEF\xBF\xBD", "\xEF\xBF\xBD x \xEF\xBF\xBD"},
      {"\xA0v\x85", "\xA0v\x85"},  // lone continuation bytes are not characters
  };
  for (const auto& c : cases) EXPECT_EQ(vel::trim_unicode_whitespace(c.text), c.trimmed) << c.text;
}
