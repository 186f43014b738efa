#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.h"

namespace {

std::string error_of(std::string_view text) {
  auto v = json::parse(text);
  if (v) return "accepted: " + json::write_compact(*v);
  EXPECT_EQ(v.error().error_class, json::ErrorClass::Syntax);
  return v.error().detail();
}

struct Case {
  std::string text;
  std::string detail;
};

// Every message of the reader, with the position just after the byte where it stopped.
TEST(JsonReader, MessagesAndPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "a: EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul!", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,x]", "[1]: expected value at line 1 column 4"},
      {"]", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e308000", "number out of range at line 1 column 11"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"[\"ok\", \"\xC3\x28\"]", "[1]: invalid unicode code point at line 1 column 11"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1]\n\n  ,", "trailing characters at line 3 column 3"},
      {"{\n  \"a\": [\n    1,\n    x\n  ]\n}", "a[1]: expected value at line 4 column 5"},
      {"{\"a\":{\"b\":1 \"c\":2}}", "a: expected `,` or `}` at line 1 column 13"},
      {"{\"resourceTypes\":[\"a\",\"b\",x]}", "resourceTypes[2]: expected value at line 1 column 27"},
      {"[{\"k\\u0041\":[0,{\"z\":nul}]}]", "[0].kA[1].z: expected ident at line 1 column 24"},
      // A member whose key is empty still has a location: the empty one, with its ": ".
      {"{\"\":x}", ": expected value at line 1 column 5"},
      {"{\"a\":{\"\":[1,x]}}", "a.[1]: expected value at line 1 column 13"},
      {"[{\"\":{\"b\" 1}}]", "[0].: expected `:` at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.detail) << c.text;
}

std::string nested(size_t depth, bool objects) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
  s += "0";
  for (size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

TEST(JsonReader, NestingLimit) {
  EXPECT_TRUE(json::parse(nested(127, false)));
  EXPECT_TRUE(json::parse(nested(127, true)));

  auto arrays = json::parse(nested(128, false));
  ASSERT_FALSE(arrays);
  EXPECT_EQ(arrays.error().message, "recursion limit exceeded");
  EXPECT_EQ(arrays.error().column, 128u);
  std::string path;
  for (int i = 0; i < 127; ++i) path += "[0]";
  EXPECT_EQ(arrays.error().location, path);

  auto objects = json::parse(nested(128, true));
  ASSERT_FALSE(objects);
  EXPECT_EQ(objects.error().message, "recursion limit exceeded");
  EXPECT_EQ(objects.error().column, 127u * 5 + 1);

  // Far beyond the limit: refused, not a stack overflow.
  EXPECT_FALSE(json::parse(std::string(1'000'000, '[')));
}

TEST(JsonReader, AcceptsValidJson) {
  const Case cases[] = {
      {" \t\r\n[] \t\r\n", "[]"},
      {"{}", "{}"},
      {"\"\"", "\"\""},
      {"null", "null"},
      {"[true,false]", "[true,false]"},
      {"0", "0"},
      {"-0", "0"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"1.5", "1.5"},
      {"1E2", "100.0"},
      {"1e+2", "100.0"},
      {"-1e-2", "-0.01"},
      {"0.1e1", "1.0"},
      {"1e-400", "0.0"},
      {"-0.0", "-0.0"},
      {"0e99999999999", "0.0"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"5e-324", "5e-324"},
      {"[1,[2,[3]],{\"a\":{}}]", "[1,[2,[3]],{\"a\":{}}]"},
      {"{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
      {"\"\\u00e9\\u20AC\\ud83d\\ude00\"", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\"\\u0000\"", "\"\\u0000\""},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\x7F\"", "\"\xC3\xA9\xF0\x9F\x98\x80\x7F\""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), "accepted: " + c.detail) << c.text;
}

// Exactly RFC 8259: the grammar's corners that a lenient reader lets through, and the valid
// texts a careless one refuses.
TEST(JsonReader, Rfc8259Grammar) {
  const char* accepted[] = {
      "[-0.0e+0]",
      "[1E-2]",
      "{\"\":\"\"}",
      "\"\\u2028\\u2029\"",
      "\"\\uDBFF\\uDFFF\"",
      "\"\\uFFFF\"",
      "\"\xEF\xBF\xBE\"",
      "[\"\\u0022\"]",
      "[[[]],{}]",
      "{\"a\":[],\"b\":{}}",
      "123456789012345678901234567890",
      "[1e1, 1E+1, 1e-1, 0.5, -0, 0e0]",
      "\"/\"",
      "{\"a\" : 1 , \"b\" :\t2}",
  };
  for (const char* text : accepted) EXPECT_TRUE(json::parse(text)) << text;

  const char* refused[] = {
      "[1,,2]",
      "[,1]",
      "{\"a\":1,,\"b\":2}",
      "{\"a\"::1}",
      "'a'",
      "[01]",
      "[-]",
      "[1.]",
      "[.1]",
      "[1e]",
      "[1e+]",
      "NaN",
      "[Infinity]",
      "[-Infinity]",
      "[0x1]",
      "[+1]",
      "[1.0.0]",
      "[\"\x01\"]",
      "/* c */ []",
      "[] // c",
      "[1]]",
      "{\"a\":1}}",
      "[\xC2\xA0]",
      "[\f]",
      "[\v]",
      "\"\\a\"",
      "\"\\U0041\"",
      "\"\\u00\"",
      "[\"a\"",
      "{\"a\" 1}",
      "{a:1}",
      "[True]",
      "nulll",
      "[1 2]",
      "\"\xC0\xAF\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xED\xBF\xBF\"",
      "\"\x80\"",
      "\"\xE2\x82\"",
  };
  for (const char* text : refused) EXPECT_FALSE(json::parse(text)) << text;
  // An embedded NUL byte after the value is a trailing character, not the end of the text.
  EXPECT_EQ(json::parse(std::string_view("[]\0", 3)).error().message, "trailing characters");
  EXPECT_EQ(json::parse(std::string_view("\0", 1)).error().message, "expected value");
}

TEST(JsonReader, NumberKinds) {
  auto v = json::parse("[5, -5, 5.0, 18446744073709551615, -9223372036854775808]");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_TRUE((*v)[1].is_number_integer());
  EXPECT_TRUE((*v)[2].is_number_float());
  EXPECT_EQ((*v)[3].get<uint64_t>(), 18446744073709551615u);
  EXPECT_EQ((*v)[4].get<int64_t>(), INT64_MIN);
}

}  // namespace
