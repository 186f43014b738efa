#include "platform/http/extract.h"

#include <gtest/gtest.h>

namespace {

TEST(Extract, JsonContentTypeTest) {
  const struct {
    const char* value;
    bool passes;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"APPLICATION/JSON", true},
      {"application/vnd.api+json", true},
      {"application/ld+JSON; profile=x", true},
      {"text/json", false},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/json-patch", false},
      {"application", false},
      {"application/", false},
      {"/json", false},
      {"application/json; charset", false},
      {"application/json\xc3\xa9", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::is_json_content_type(c.value), c.passes) << c.value;

  http::Request req;
  const auto rejection = http::require_json_content_type(req);
  ASSERT_TRUE(rejection);
  EXPECT_EQ(rejection->status, 415u);
  EXPECT_EQ(rejection->body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(*rejection->headers.first("content-type"), "text/plain; charset=utf-8");
  // only the first content-type counts
  req.headers.add("content-type", "text/plain");
  req.headers.add("content-type", "application/json");
  EXPECT_TRUE(http::require_json_content_type(req));
}

TEST(Extract, PathParametersArePercentDecodedAndMustBeUtf8) {
  const struct {
    std::vector<std::pair<std::string, std::string>> params;
    const char* failure;  // nullptr: passes
    const char* first_value;
  } cases[] = {
      {{{"session_id", "abc%2Ddef"}}, nullptr, "abc-def"},
      {{{"session_id", "%e2%82%ac"}}, nullptr, "\xe2\x82\xac"},
      {{{"session_id", "100%"}}, nullptr, "100%"},
      {{{"session_id", "%zz+"}}, nullptr, "%zz+"},
      {{{"session_id", "%FF"}}, "Invalid URL: Invalid UTF-8 in `session_id`", nullptr},
      {{{"command", "ok"}, {"session_id", "%c3"}}, "Invalid URL: Invalid UTF-8 in `session_id`", nullptr},
      {{{"command", "%80"}, {"session_id", "%FF"}}, "Invalid URL: Invalid UTF-8 in `command`", nullptr},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.params = c.params;
    const auto r = http::decode_path_params(req);
    if (c.failure) {
      ASSERT_TRUE(r) << c.params.back().second;
      EXPECT_EQ(r->status, 400u);
      EXPECT_EQ(r->body, c.failure);
    } else {
      EXPECT_FALSE(r);
      EXPECT_EQ(req.params.front().second, c.first_value);
    }
  }
}

TEST(Extract, WebSocketUpgradeTest) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers good = {{"connection", "Upgrade"},
                        {"upgrade", "websocket"},
                        {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                        {"sec-websocket-version", "13"}};
  auto with = [&](std::string name, std::optional<std::string> value) {
    Headers h;
    for (const auto& f : good) {
      if (f.first != name) h.push_back(f);
    }
    if (value) h.emplace_back(name, *value);
    return h;
  };
  const struct {
    const char* method;
    unsigned version;
    Headers headers;
    unsigned status;  // 0: passes
    const char* body;
  } cases[] = {
      {"GET", 11, good, 0, ""},
      {"GET", 10, good, 0, ""},
      {"GET", 11, with("upgrade", "WebSocket"), 0, ""},
      {"GET", 11, with("connection", "keep-alive, Upgrade"), 0, ""},
      {"GET", 11, with("sec-websocket-key", "anything at all"), 0, ""},
      {"HEAD", 11, good, 405, "Request method must be `GET`"},
      {"GET", 11, with("connection", std::nullopt), 400, "Connection header did not include 'upgrade'"},
      {"GET", 11, with("connection", "keep-alive"), 400, "Connection header did not include 'upgrade'"},
      {"GET", 11, with("connection", "upgrade\xff"), 400, "Connection header did not include 'upgrade'"},
      {"GET", 11, with("upgrade", std::nullopt), 400, "`Upgrade` header did not include 'websocket'"},
      {"GET", 11, with("upgrade", "websocket, h2c"), 400, "`Upgrade` header did not include 'websocket'"},
      {"GET", 11, with("sec-websocket-key", std::nullopt), 400, "`Sec-WebSocket-Key` header missing"},
      {"GET", 11, with("sec-websocket-version", std::nullopt), 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"GET", 11, with("sec-websocket-version", "8"), 400, "`Sec-WebSocket-Version` header did not include '13'"},
      {"GET", 20, good, 405, "Request method must be `CONNECT`"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = c.method;
    req.version = c.version;
    for (const auto& [n, v] : c.headers) req.headers.add(n, v);
    const auto r = http::websocket_upgrade_test(req);
    if (c.status == 0) {
      EXPECT_FALSE(r) << r->body;
    } else {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
    }
  }
}

}  // namespace
