#include "platform/common/hex.h"

#include <gtest/gtest.h>

namespace {

TEST(Hex, DigitValuesAndTheBytesAroundTheirRanges) {
  const struct {
    char c;
    int value;
  } cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'/', -1},    {':', -1},
      {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1}, {' ', -1}, {'\0', -1}, {'\xB0', -1},
  };
  for (const auto& c : cases) EXPECT_EQ(vel::hex_value(c.c), c.value) << int(c.c);
}

TEST(Hex, PercentDecodingKeepsWhatIsNoEscape) {
  using namespace std::string_literals;
  const struct {
    std::string text, decoded;
  } cases[] = {
      {"", ""},
      {"plain/path", "plain/path"},
      {"%41", "A"},
      {"a%2fb%2Fc", "a/b/c"},
      {"%e9t%C3%A9", "\xE9t\xC3\xA9"},  // bytes, not necessarily UTF-8
      {"%00x", "\0x"s},                 // a NUL is a byte like any other
      {"%%41", "%A"},
      {"%", "%"},
      {"%4", "%4"},  // too short at the end
      {"a%4", "a%4"},
      {"%4g%g4", "%4g%g4"},
      {"100%", "100%"},
      {"%2541", "%41"},  // decoded once only
  };
  for (const auto& c : cases) EXPECT_EQ(vel::percent_decode(c.text), c.decoded) << c.text;
}

}  // namespace
