#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/json/json.h"

namespace {

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(JsonWriter, PrettySortsKeysAtEveryLevel) {
  const auto v = parsed(R"({"b": 1, "a": {"d": [], "c": true}, "e": [1, {}, "x"], "\u00e9": null, "Z": 0})");
  EXPECT_EQ(json::write_pretty(v),
            "{\n"
            "  \"Z\": 0,\n"
            "  \"a\": {\n"
            "    \"c\": true,\n"
            "    \"d\": []\n"
            "  },\n"
            "  \"b\": 1,\n"
            "  \"e\": [\n"
            "    1,\n"
            "    {},\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"\xC3\xA9\": null\n"
            "}");
  EXPECT_EQ(json::write_compact(v), R"({"Z":0,"a":{"c":true,"d":[]},"b":1,"e":[1,{},"x"],"é":null})");
}

TEST(JsonWriter, ScalarsAtTopLevel) {
  EXPECT_EQ(json::write_pretty(json::Value::array()), "[]");
  EXPECT_EQ(json::write_pretty(json::Value::object()), "{}");
  EXPECT_EQ(json::write_pretty(json::Value("x")), "\"x\"");
  EXPECT_EQ(json::write_pretty(json::Value(nullptr)), "null");
  EXPECT_EQ(json::write_pretty(parsed("[[]]")), "[\n  []\n]");
}

TEST(JsonWriter, Escapes) {
  std::string all_controls;
  for (char c = 0; c < 0x20; ++c) all_controls.push_back(c);
  EXPECT_EQ(
      json::write_compact(json::Value(all_controls)),
      "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
      "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
      "\\u001e\\u001f\"");
  EXPECT_EQ(json::write_pretty(json::Value("q\"b\\s/\x7F\xE2\x82\xAC")), "\"q\\\"b\\\\s/\x7F\xE2\x82\xAC\"");
  // Text that is not UTF-8 never produces invalid JSON.
  EXPECT_EQ(json::write_compact(json::Value(std::string("a\xFF"
                                                        "b"))),
            "\"a\xEF\xBF\xBD"
            "b\"");
  EXPECT_EQ(json::write_compact(json::Value::object({{"k\n", 1}})), "{\"k\\n\":1}");
}

TEST(JsonWriter, Numbers) {
  struct Case {
    json::Value value;
    std::string text;
  };
  const Case cases[] = {
      {json::Value(0), "0"},
      {json::Value(-1), "-1"},
      {json::Value(INT64_MIN), "-9223372036854775808"},
      {json::Value(UINT64_MAX), "18446744073709551615"},
      {json::Value(80.0), "80.0"},
      {json::Value(0.1), "0.1"},
      {json::Value(-0.0), "-0.0"},
      {json::Value(1e15), "1000000000000000.0"},
      {json::Value(1e16), "1e16"},
      {json::Value(123456789.125), "123456789.125"},
      {json::Value(0.0001), "0.0001"},
      {json::Value(0.00001), "0.00001"},
      {json::Value(0.000001), "1e-6"},
      {json::Value(1.5e-7), "1.5e-7"},
      {json::Value(1e300), "1e300"},
      {json::Value(std::numeric_limits<double>::infinity()), "null"},
      {json::Value(std::nan("")), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write_compact(c.value), c.text);
}

// Whatever double comes in, the text reads back to the same double.
TEST(JsonWriter, DoublesRoundTrip) {
  const double samples[] = {0.1 + 0.2,
                            1.0 / 3,
                            2.2250738585072014e-308,
                            4.9e-324,
                            1.7976931348623157e308,
                            123456789012345680000.0,
                            9007199254740993.0,
                            -2.5e-10,
                            6.02214076e23};
  for (const double d : samples) {
    const auto back = json::parse(json::write_compact(json::Value(d)));
    ASSERT_TRUE(back) << d;
    EXPECT_EQ(back->get<double>(), d) << json::write_compact(json::Value(d));
  }
}

TEST(JsonDescribe, Values) {
  EXPECT_EQ(json::describe(json::Value("x")), "string \"x\"");
  EXPECT_EQ(json::describe(json::Value("a\"b\\c\n\t\r" + std::string(1, '\0') +
                                       "\x1b\x7F"
                                       "\xC2\x85"
                                       "é")),
            "string \"a\\\"b\\\\c\\n\\t\\r\\0\\u{1b}\\u{7f}\\u{85}é\"");
  EXPECT_EQ(json::describe(json::Value(5)), "integer `5`");
  EXPECT_EQ(json::describe(parsed("-5")), "integer `-5`");
  EXPECT_EQ(json::describe(parsed("18446744073709551615")), "integer `18446744073709551615`");
  EXPECT_EQ(json::describe(parsed("80.0")), "floating point `80.0`");
  EXPECT_EQ(json::describe(parsed("1e21")), "floating point `1000000000000000000000.0`");
  EXPECT_EQ(json::describe(parsed("-1.5e-7")), "floating point `-0.00000015`");
  EXPECT_EQ(json::describe(json::Value(true)), "boolean `true`");
  EXPECT_EQ(json::describe(json::Value(false)), "boolean `false`");
  EXPECT_EQ(json::describe(json::Value(nullptr)), "null");
  EXPECT_EQ(json::describe(json::Value::array()), "sequence");
  EXPECT_EQ(json::describe(json::Value::object()), "map");
}

}  // namespace
