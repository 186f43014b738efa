#include "platform/http/router.h"

#include <gtest/gtest.h>

#include "platform/http/cors.h"
#include "platform/http/extract.h"

namespace {

http::Request request(std::string method, std::string path) {
  http::Request r;
  r.method = std::move(method);
  r.path = r.target = std::move(path);
  return r;
}

// The local server's route shapes, each endpoint answering with its pattern and parameters.
http::Router sample_router() {
  http::Router router;
  auto echo = [](std::string name) {
    http::Endpoint e;
    e.handle = [name](http::Request& req) {
      std::string body = name;
      for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
      return http::text(200, body);
    };
    return e;
  };
  router.route("GET", "/ws", echo("main"));
  router.route("GET", "/ws/session/{session_id}", echo("session"));
  router.route("POST", "/session", echo("create"));
  router.route("POST", "/{command}/{session_id}/start", echo("start"));
  router.route("POST", "/resize/{session_id}", echo("resize"));
  return router;
}

TEST(Router, PicksRoutesAndAnswersNotFoundAndWrongMethod) {
  const auto router = sample_router();
  const struct {
    const char* method;
    const char* path;
    unsigned status;
    const char* body;
    const char* allow;  // nullptr: no allow header
  } cases[] = {
      {"GET", "/ws", 200, "main", nullptr},
      {"HEAD", "/ws", 200, "main", nullptr},
      {"GET", "/ws/session/abc", 200, "session session_id=abc", nullptr},
      {"POST", "/ws/session/start", 405, "", "GET,HEAD"},  // fixed segments beat the parameters
      {"POST", "/ws/other/start", 200, "start command=ws session_id=other", nullptr},
      {"POST", "/resize/abc/start", 200, "start command=resize session_id=abc", nullptr},
      {"POST", "/resize/abc", 200, "resize session_id=abc", nullptr},
      {"GET", "/session", 405, "", "POST"},
      {"HEAD", "/session", 405, "", "POST"},
      {"PUT", "/ws", 405, "", "GET,HEAD"},
      {"GET", "/", 404, "", nullptr},
      {"GET", "/ws/", 404, "", nullptr},
      {"POST", "/a//start", 404, "", nullptr},
      {"GET", "/ws/session", 404, "", nullptr},
      {"GET", "/WS", 404, "", nullptr},
      // A path that does not begin with "/" is no path (the connection gives "" for a target in
      // neither origin nor absolute form): refused whatever route its text would name.
      {"POST", "session", 400, "", nullptr},
      {"GET", "ws", 400, "", nullptr},
      {"GET", "", 400, "", nullptr},
  };
  for (const auto& c : cases) {
    auto req = request(c.method, c.path);
    auto ex = router.begin(req);
    ASSERT_FALSE(ex.needs_body());
    const auto res = ex.take_answer();
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
    const std::string* allow = res.headers.first("allow");
    if (c.allow) {
      ASSERT_TRUE(allow) << c.path;
      EXPECT_EQ(*allow, c.allow) << c.path;
    } else {
      EXPECT_FALSE(allow) << c.path;
    }
  }
}

TEST(Router, LayersWrapEveryAnswerAndOnlyOuterOnesSeeAnInnerLayersOwnAnswer) {
  auto router = sample_router();
  std::vector<std::string> seen;
  http::Layer inner;
  inner.before = [](const http::Request& req) -> std::optional<http::Response> {
    if (req.headers.has("refuse")) return http::empty(401);
    return std::nullopt;
  };
  inner.after = [&](const http::Request&, http::Response& r) { seen.push_back("inner " + std::to_string(r.status)); };
  http::Layer outer;
  outer.after = [&](const http::Request&, http::Response& r) { seen.push_back("outer " + std::to_string(r.status)); };
  router.layer(inner);
  router.layer(outer);

  auto req = request("GET", "/nowhere");
  router.begin(req).take_answer();
  EXPECT_EQ(seen, (std::vector<std::string>{"inner 404", "outer 404"}));

  seen.clear();
  req = request("GET", "/session");
  req.headers.add("refuse", "1");
  const auto res = router.begin(req).take_answer();
  EXPECT_EQ(seen, (std::vector<std::string>{"outer 401"}));
  EXPECT_EQ(*res.headers.first("allow"), "POST");  // the wrong-method road adds it to any answer
}

TEST(Router, BodyEndpointsWaitForTheBodyAndChecksRunFirst) {
  http::Router router;
  http::Endpoint e;
  e.checks = {http::decode_path_params, [](http::Request& req) { return http::require_json_content_type(req); }};
  e.body_limit = 10;
  e.handle = [](http::Request& req) { return http::text(200, *req.param("id") + ":" + req.body); };
  router.route("POST", "/x/{id}", e);

  auto req = request("POST", "/x/a%20b");
  EXPECT_EQ(router.begin(req).take_answer().status, 415);

  req = request("POST", "/x/a%20b");
  req.headers.add("content-type", "application/json");
  auto ex = router.begin(req);
  ASSERT_TRUE(ex.needs_body());
  EXPECT_EQ(ex.body_limit(), 10u);
  req.body = "{}";
  EXPECT_EQ(ex.finish(req).body, "a b:{}");
}

TEST(Cors, PreflightAndAddedHeaders) {
  auto router = sample_router();
  router.layer(http::cors_layer({{"https://app.example", "http://localhost:3000"},
                                 "GET,POST,OPTIONS",
                                 "*",
                                 "access-control-allow-private-network",
                                 "origin, access-control-request-method, access-control-request-headers"}));
  const std::string vary = "origin, access-control-request-method, access-control-request-headers";

  for (const char* path : {"/session", "/nowhere"}) {
    auto req = request("OPTIONS", path);
    const auto res = router.begin(req).take_answer();
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(*res.headers.first("vary"), vary);
    EXPECT_EQ(*res.headers.first("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(*res.headers.first("access-control-allow-headers"), "*");
    EXPECT_FALSE(res.headers.has("access-control-allow-origin"));
    EXPECT_FALSE(res.headers.has("access-control-expose-headers"));
    EXPECT_EQ(res.headers.has("allow"), std::string(path) == "/session");
  }

  const struct {
    const char* origin;
    bool echoed;
  } origins[] = {{"http://localhost:3000", true}, {"https://app.example", true}, {"https://staging.example", false},
                 {"http://localhost:3000/", false}, {"HTTP://localhost:3000", false}};
  for (const auto& o : origins) {
    auto req = request("OPTIONS", "/ws");
    req.headers.add("origin", o.origin);
    auto res = router.begin(req).take_answer();
    EXPECT_EQ(res.headers.has("access-control-allow-origin"), o.echoed) << o.origin;

    req = request("GET", "/ws");
    req.headers.add("origin", o.origin);
    res = router.begin(req).take_answer();
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(*res.headers.first("access-control-expose-headers"), "access-control-allow-private-network");
    EXPECT_EQ(res.headers.has("access-control-allow-origin"), o.echoed) << o.origin;
    if (o.echoed) {
      EXPECT_EQ(*res.headers.first("access-control-allow-origin"), o.origin);
    }
  }

  // vary goes after a vary that the answer already has
  http::Router r2;
  http::Endpoint e;
  e.handle = [](http::Request&) {
    auto res = http::empty(200);
    res.headers.add("vary", "accept");
    return res;
  };
  r2.route("GET", "/", e);
  r2.layer(http::cors_layer({{}, "", "", "", vary}));
  auto req = request("GET", "/");
  const auto res = r2.begin(req).take_answer();
  std::vector<std::string> varies;
  for (const auto& f : res.headers.list()) {
    if (f.name == "vary") varies.push_back(f.value);
  }
  EXPECT_EQ(varies, (std::vector<std::string>{"accept", vary}));
}

}  // namespace
