#include <gtest/gtest.h>

#include "oauth-loopback/plugin.h"

namespace {

using nlohmann::json;

TEST(OauthConfig, DecodesObjectsArraysAndNothing) {
  EXPECT_EQ(oauth::decode_config(json(nullptr)).value(), std::nullopt);

  auto object = oauth::decode_config(json::parse(R"({"ports":[0,51000],"response":"<b>hi</b>","x":1})")).value();
  ASSERT_TRUE(object);
  EXPECT_EQ(object->ports, (std::vector<uint16_t>{0, 51000}));
  EXPECT_EQ(object->response, "<b>hi</b>");

  auto empty = oauth::decode_config(json::object()).value();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->ports);
  EXPECT_FALSE(empty->response);

  auto array = oauth::decode_config(json::parse("[null, null]")).value();
  ASSERT_TRUE(array);
  EXPECT_FALSE(array->ports);

  auto empty_text = oauth::decode_config(json::parse(R"({"response":""})")).value();
  EXPECT_EQ(empty_text->response, "");
}

TEST(OauthConfig, RefusesWithTheReaderStyleReasons) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("text")", "invalid type: string \"text\", expected struct OauthConfig"},
      {"true", "invalid type: boolean `true`, expected struct OauthConfig"},
      {"7", "invalid type: integer `7`, expected struct OauthConfig"},
      {R"({"ports":{}})", "invalid type: map, expected a sequence"},
      {R"({"ports":[70000]})", "invalid value: integer `70000`, expected u16"},
      {R"({"ports":[-1]})", "invalid value: integer `-1`, expected u16"},
      {R"({"ports":["1"]})", "invalid type: string \"1\", expected u16"},
      {R"({"ports":[1.5]})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"response":5})", "invalid type: integer `5`, expected a string"},
      {R"({"ports":7,"response":5})", "invalid type: integer `7`, expected a sequence"},  // ports first
      {"[]", "invalid length 0, expected struct OauthConfig with 2 elements"},
      {"[null]", "invalid length 1, expected struct OauthConfig with 2 elements"},
      {"[null,null,null]", "invalid length 3, expected fewer elements in array"},
      {"[5]", "invalid type: integer `5`, expected a sequence"},
  };
  for (const auto& [text, reason] : cases) {
    auto result = oauth::decode_config(json::parse(text));
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().message, reason) << text;
  }
}

TEST(OauthConfig, PortDecoding) {
  EXPECT_EQ(oauth::decode_port(json(65535)).value(), 65535);
  EXPECT_EQ(oauth::decode_port(json(nullptr)).error().message, "invalid type: null, expected u16");
  EXPECT_EQ(oauth::decode_port(json(65536)).error().message, "invalid value: integer `65536`, expected u16");
}

}  // namespace
