#include <gtest/gtest.h>

#include <string>

#include "src/server/bodies.h"

namespace {

using json::ErrorClass;

struct Case {
  std::string body;
  std::string outcome;  // "cols rows" when decoded, else "400 detail" / "422 detail"
};

template <class Result, class Show>
std::string outcome(const Result& r, Show show) {
  if (r) return show(*r);
  return std::string(r.error().error_class == ErrorClass::Syntax ? "400 " : "422 ") + r.error().detail();
}

std::string resize(std::string_view body) {
  return outcome(server::read_resize_body(body), [](const server::ResizeBody& b) {
    return std::to_string(b.cols) + " " + std::to_string(b.rows);
  });
}

std::string create_session(std::string_view body) {
  return outcome(server::read_create_session_body(body),
                 [](const server::CreateSessionBody& b) { return "clientId=" + b.clientId; });
}

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ResizeBody, Table) {
  const Case cases[] = {
      {R"({"cols":80,"rows":24})", "80 24"},
      {" \r\n\t{ \"rows\" : 24 , \"cols\" : 80 } \n\r\t ", "80 24"},
      {"[80,24]", "80 24"},
      {"[ 0 , 65535 ]", "0 65535"},
      {R"({"cols":1,"rows":2,"extra":{"deep":[1,{"x":null}],"s":"\u00e9"},"Cols":"skipped"})", "1 2"},
      {R"({"\u0063ols":7,"rows":8})", "7 8"},
      // The whole body.
      {"", "400 EOF while parsing a value at line 1 column 0"},
      {"null", "422 invalid type: null, expected struct ResizeBody at line 1 column 4"},
      {"\"x\"", "422 invalid type: string \"x\", expected struct ResizeBody at line 1 column 3"},
      {"5", "422 invalid type: integer `5`, expected struct ResizeBody at line 1 column 1"},
      {"tru", "400 EOF while parsing a value at line 1 column 3"},
      {"x", "400 expected value at line 1 column 1"},
      {R"({"cols":80,"rows":24} x)", "400 trailing characters at line 1 column 23"},
      {R"({"cols":80,"rows":24}})", "400 trailing characters at line 1 column 22"},
      // Object form.
      {"{}", "422 missing field `cols` at line 1 column 2"},
      {R"({"cols":80})", "422 missing field `rows` at line 1 column 11"},
      {R"({"COLS":80,"rows":24})", "422 missing field `cols` at line 1 column 21"},
      {R"({"cols":80,"rows":24,"cols":1})", "422 duplicate field `cols` at line 1 column 27"},
      {R"({"cols":80,"cols" ]])", "422 duplicate field `cols` at line 1 column 18"},
      {R"({"cols":70000,"rows":24})",
       "422 cols: invalid value: integer `70000`, expected u16 at line 1 column 13"},
      {R"({"cols":65536,"rows":24})",
       "422 cols: invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {R"({"cols":-1,"rows":24})", "422 cols: invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {R"({"cols":80.0,"rows":24})",
       "422 cols: invalid type: floating point `80.0`, expected u16 at line 1 column 12"},
      {R"({"cols":8e1,"rows":24})",
       "422 cols: invalid type: floating point `80.0`, expected u16 at line 1 column 11"},
      {R"({"cols":99999999999999999999})",
       "422 cols: invalid type: floating point `100000000000000000000.0`, expected u16 at line 1 column 28"},
      {R"({"cols":"80","rows":24})",
       "422 cols: invalid type: string \"80\", expected u16 at line 1 column 12"},
      {R"({"cols":true})", "422 cols: invalid type: boolean `true`, expected u16 at line 1 column 12"},
      {R"({"cols":null})", "422 cols: invalid type: null, expected u16 at line 1 column 12"},
      {R"({"cols":[80]})", "422 cols: invalid type: sequence, expected u16 at line 1 column 8"},
      {R"({"cols":{}})", "422 cols: invalid type: map, expected u16 at line 1 column 8"},
      {R"({"cols":01})", "400 cols: invalid number at line 1 column 10"},
      {R"({"":x,"cols":1,"rows":2})", "400 : expected value at line 1 column 5"},
      {R"({"cols":)", "400 cols: EOF while parsing a value at line 1 column 8"},
      {R"({"cols")", "400 EOF while parsing an object at line 1 column 7"},
      {R"({"cols" 80})", "400 expected `:` at line 1 column 9"},
      {R"({"cols":80 "rows":24})", "400 expected `,` or `}` at line 1 column 12"},
      {R"({"cols":80,})", "400 trailing comma at line 1 column 12"},
      {R"({cols:80})", "400 key must be a string at line 1 column 2"},
      {R"({"cols":80,"rows":24)", "400 EOF while parsing an object at line 1 column 20"},
      // Skipped members: well-formed, located at their own key whatever the depth.
      {R"({"x":[1,{"y":tru}],"cols":1,"rows":2})", "400 x: expected ident at line 1 column 17"},
      {R"({"a\"b":"\q","cols":1,"rows":2})", "400 a\"b: invalid escape at line 1 column 11"},
      {"{\"x\":\"\xFF\",\"cols\":1,\"rows\":2}", "400 x: invalid unicode code point at line 1 column 8"},
      {R"({"x":[1 2]})", "400 x: expected `,` or `]` at line 1 column 9"},
      {R"({"x":{"a" 1}})", "400 x: expected `:` at line 1 column 11"},
      // A skipped value is scanned, not decoded: no double for its numbers, no characters for its
      // escapes, and the scanner's own names for what it did not find.
      {R"({"x":[1e400,"\udc00\ud800"],"cols":1,"rows":2})", "1 2"},
      {R"({"x":[1,]})", "400 x: expected value at line 1 column 9"},
      {R"({"x":{"a":1,}})", "400 x: key must be a string at line 1 column 13"},
      {R"({"x":{"a":1,)", "400 x: EOF while parsing an object at line 1 column 12"},
      {R"({"x":[1,)", "400 x: EOF while parsing a value at line 1 column 8"},
      {R"({"x":1.)", "400 x: invalid number at line 1 column 7"},
      {R"({"x":-)", "400 x: invalid number at line 1 column 6"},
      {R"({"x":1e)", "400 x: invalid number at line 1 column 7"},
      {R"({"x":"\u12)", "400 x: EOF while parsing a string at line 1 column 10"},
      {R"({"x":"\u12x4"})", "400 x: invalid escape at line 1 column 12"},
      {"{\"x\":\"a\tb\"}",
       "400 x: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"{\"cols\":\"a\tb\"}",
       "400 cols: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"x\":" + nested(126) + ",\"cols\":1,\"rows\":2}", "1 2"},
      {"{\"x\":" + nested(127) + ",\"cols\":1,\"rows\":2}",
       "400 x: recursion limit exceeded at line 1 column 132"},
      // Array form.
      {"[80]", "422 invalid length 1, expected struct ResizeBody with 2 elements at line 1 column 4"},
      {"[]", "422 invalid length 0, expected struct ResizeBody with 2 elements at line 1 column 2"},
      {"[80,24,1]", "400 trailing characters at line 1 column 8"},
      {"[80,24 1]", "400 trailing characters at line 1 column 8"},
      {"[80,24,]", "400 trailing comma at line 1 column 8"},
      {"[80,24,", "400 trailing characters at line 1 column 7"},
      {"[80,24", "400 EOF while parsing a list at line 1 column 6"},
      {"[80,]", "400 trailing comma at line 1 column 5"},
      {"[80 24]", "400 expected `,` or `]` at line 1 column 5"},
      {"[80,", "400 EOF while parsing a value at line 1 column 4"},
      {"[80,70000]", "422 [1]: invalid value: integer `70000`, expected u16 at line 1 column 9"},
      {"[80,\"x\"]", "422 [1]: invalid type: string \"x\", expected u16 at line 1 column 7"},
      {"[[80],24]", "422 [0]: invalid type: sequence, expected u16 at line 1 column 1"},
      {"[80,\n  x]", "400 [1]: expected value at line 2 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(resize(c.body), c.outcome) << c.body;
}

TEST(CreateSessionBody, Table) {
  const Case cases[] = {
      {R"({"clientId":"abc"})", "clientId=abc"},
      {R"({"clientId":""})", "clientId="},
      {R"(["a\nb"])", "clientId=a\nb"},
      {R"({"other":[{}],"clientId":"\u00e9"})", "clientId=\xC3\xA9"},
      {R"({"clientId":5})", "422 clientId: invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"clientId":["a"]})",
       "422 clientId: invalid type: sequence, expected a string at line 1 column 12"},
      {R"({"clientId":"\ud800"})", "400 clientId: unexpected end of hex escape at line 1 column 20"},
      {R"({"clientId":"a","clientId":"b"})", "422 duplicate field `clientId` at line 1 column 26"},
      {R"({"clientid":"a"})", "422 missing field `clientId` at line 1 column 16"},
      {"[]", "422 invalid length 0, expected struct CreateSessionBody with 1 element at line 1 column 2"},
      {R"(["a","b"])", "400 trailing characters at line 1 column 6"},
      {"[1]", "422 [0]: invalid type: integer `1`, expected a string at line 1 column 2"},
      {"{\"clientId\":\"x\"}\n \r\t", "clientId=x"},
      {"false", "422 invalid type: boolean `false`, expected struct CreateSessionBody at line 1 column 5"},
      {"[" + nested(126) + "]", "422 [0]: invalid type: sequence, expected a string at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(create_session(c.body), c.outcome) << c.body;
}

TEST(StartBody, AnyValueAndLocations) {
  auto v = server::read_start_body(R"({"config":{"b":1,"a":2},"resourceTypes":["x"],"config":{"c":3}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write_compact(*v), R"({"config":{"c":3},"resourceTypes":["x"]})");
  EXPECT_TRUE(server::read_start_body("null"));

  auto bad = server::read_start_body(R"({"resourceTypes":["a","b",1.]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail(), "resourceTypes[2]: invalid number at line 1 column 29");
  EXPECT_EQ(server::read_start_body("").error().detail(), "EOF while parsing a value at line 1 column 0");
}

}  // namespace
