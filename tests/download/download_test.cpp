// The streamed download against a real local HTTPS host (Python's ssl with the build's test
// certificate): what the handlers see, in which order, and where each failure is reported.
#include "platform/download/download.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>

#include "tests/fixtures/https_host.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Seen {
  std::vector<download::Head> heads;
  std::vector<std::string> chunks;
  std::string body() const {
    std::string all;
    for (auto& c : chunks) all += c;
    return all;
  }
};

download::Handlers recording(Seen& seen) {
  return {
      .on_head = [&](const download::Head& h) -> vel::Status {
        EXPECT_TRUE(seen.chunks.empty()) << "the head comes before every chunk";
        seen.heads.push_back(h);
        return vel::ok();
      },
      .on_chunk = [&](std::string_view c) -> vel::Status {
        EXPECT_FALSE(c.empty());
        seen.chunks.emplace_back(c);
        return vel::ok();
      },
  };
}

class Download : public ::testing::Test {
 protected:
  fs::path dir = [] {
    std::string t = (fs::temp_directory_path() / "download-test-XXXXXX").string();
    return fs::path(::mkdtemp(t.data()));
  }();
  test_host::HttpsHost host{dir / "routes.json"};
  void TearDown() override { fs::remove_all(dir); }

  download::Request request(const std::string& path) const { return {host.url(path), test_host::cert_file()}; }
};

TEST_F(Download, HeadThenChunksInArrivalOrder) {
  std::string body;
  for (int i = 0; i < 1000; ++i) body += static_cast<char>('a' + i % 26);
  host.set_routes({{"/two", {{"body", body}, {"chunks", {500, 500}}}},
                   {"/unsized", {{"body", body}, {"length", "none"}}},
                   {"/moved", {{"status", 302}, {"location", "/two"}}},
                   {"/empty", json::object()}});
  struct Case {
    std::string path;
    std::optional<uint64_t> length;
    std::string body;
  } cases[] = {
      {"/two", 1000, body},
      {"/unsized", std::nullopt, body},
      {"/moved", 1000, body},  // the head is the final response's
      {"/empty", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Seen seen;
    ASSERT_TRUE(download::get(request(c.path), recording(seen)).has_value());
    ASSERT_EQ(seen.heads.size(), 1u);
    EXPECT_EQ(seen.heads[0].status, 200);
    EXPECT_EQ(seen.heads[0].content_length, c.length);
    EXPECT_EQ(seen.body(), c.body);
  }
  // Pieces written apart in time arrive as chunks of their own.
  Seen seen;
  ASSERT_TRUE(download::get(request("/two"), recording(seen)).has_value());
  EXPECT_EQ(seen.chunks, (std::vector<std::string>{body.substr(0, 500), body.substr(500)}));
}

TEST_F(Download, ErrorStatusIsAHeadLikeAnyOther) {
  host.set_routes({{"/gone", {{"status", 599}, {"body", "nope"}}}});
  Seen seen;
  ASSERT_TRUE(download::get(request("/missing"), recording(seen)).has_value());
  ASSERT_EQ(seen.heads.size(), 1u);
  EXPECT_EQ(seen.heads[0].status, 404);

  // A head handler that refuses stops the transfer before any of the body is handed over.
  std::vector<std::string> chunks;
  auto result = download::get(request("/gone"), {
                                                    .on_head = [](const download::Head& h) -> vel::Status {
                                                      return vel::fail("HTTP " + download::status_text(h.status));
                                                    },
                                                    .on_chunk = [&](std::string_view c) -> vel::Status {
                                                      chunks.emplace_back(c);
                                                      return vel::ok();
                                                    },
                                                });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().stage, download::Stage::kHead);
  EXPECT_EQ(result.error().message, "HTTP 599 <unknown status code>");
  EXPECT_TRUE(chunks.empty());
}

TEST_F(Download, FailuresNameTheirStage) {
  host.set_routes({{"/cut", {{"zeros", 100000}, {"cut_after", 30000}}},
                   {"/cut-unsized", {{"zeros", 100000}, {"length", "none"}, {"cut_after", 30000}}},
                   {"/redirect-cut", {{"status", 302}, {"location", "/cut-unsized"}}},
                   {"/trickle", {{"body", std::string(100, 't')}, {"trickle", 0.2}}},
                   {"/stall", {{"zeros", 100000}, {"stall_after", 30000}}},
                   {"/big", {{"zeros", 100000}, {"chunks", {20000, 80000}}}},
                   {"/to-plain", {{"status", 302}, {"location", "http://localhost:1/"}}}});

  int closed_port = [] {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
  }();

  {
    SCOPED_TRACE("nobody listens");
    Seen seen;
    auto r = download::get({"https://localhost:" + std::to_string(closed_port) + "/", ""}, recording(seen));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage, download::Stage::kRequest);
    EXPECT_NE(r.error().message.find("onnect"), std::string::npos) << r.error().message;
    EXPECT_TRUE(seen.heads.empty());
  }
  {
    SCOPED_TRACE("the test certificate is not trusted without the extra file");
    Seen seen;
    auto r = download::get({host.url("/cut"), ""}, recording(seen));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage, download::Stage::kRequest);
    EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
  }
  {
    SCOPED_TRACE("an extra file that cannot be read");
    Seen seen;
    auto r = download::get({host.url("/cut"), (dir / "absent.pem").string()}, recording(seen));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage, download::Stage::kRequest);
    EXPECT_NE(r.error().message.find("absent.pem"), std::string::npos) << r.error().message;
  }
  {
    SCOPED_TRACE("a redirect away from https is not followed");
    Seen seen;
    auto r = download::get(request("/to-plain"), recording(seen));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage, download::Stage::kRequest);
    EXPECT_TRUE(seen.heads.empty());
  }
  {
    SCOPED_TRACE("the connection drops mid-body");
    Seen seen;
    auto r = download::get(request("/cut"), recording(seen));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage, download::Stage::kBody);
    EXPECT_FALSE(r.error().message.empty());
    ASSERT_EQ(seen.heads.size(), 1u);
    EXPECT_EQ(seen.heads[0].content_length, 100000u);
    EXPECT_EQ(seen.body(), std::string(30000, '\0'));
  }
  for (const char* path : {"/cut-unsized", "/redirect-cut"}) {
    SCOPED_TRACE(std::string("a body without a length cut under TLS: ") + path);
    Seen seen;
    auto r = download::get(request(path), recording(seen));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage, download::Stage::kBody);
    EXPECT_EQ(r.error().message, "transfer closed without a TLS close_notify: the body may be incomplete");
    ASSERT_EQ(seen.heads.size(), 1u);
    EXPECT_EQ(seen.body(), std::string(30000, '\0'));
  }
  {
    SCOPED_TRACE("a host that trickles past the deadline");
    Seen seen;
    download::Request r = request("/trickle");
    r.deadline = std::chrono::seconds(2);
    auto result = download::get(r, recording(seen));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().stage, download::Stage::kBody);
    EXPECT_EQ(result.error().message, "no complete answer within 2 seconds");
    EXPECT_LT(seen.body().size(), 100u);
  }
  {
    SCOPED_TRACE("the host stops sending and keeps the connection open");
    Seen seen;
    download::Request r = request("/stall");
    r.stall_limit = std::chrono::seconds(5);  // it also bounds the connection and its handshake
    auto result = download::get(r, recording(seen));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().stage, download::Stage::kBody);
    EXPECT_EQ(seen.body(), std::string(30000, '\0'));
  }
  {
    SCOPED_TRACE("a chunk handler that refuses");
    int chunks = 0;
    auto r = download::get(request("/big"), {.on_head = {}, .on_chunk = [&](std::string_view) -> vel::Status {
                                               ++chunks;
                                               return vel::fail("disk full");
                                             }});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage, download::Stage::kChunk);
    EXPECT_EQ(r.error().message, "disk full");
    EXPECT_EQ(chunks, 1);
  }
}

// Through an HTTPS proxy libcurl sees the proxy's "200 Connection established" before the
// host's own head: what the handlers get must be the host's answer, exactly as without it.
TEST_F(Download, ThroughAConnectProxyTheHeadIsTheHosts) {
  std::string body(1000, 'p');
  host.set_routes({{"/two", {{"body", body}, {"chunks", {500, 500}}}},
                   {"/moved", {{"status", 302}, {"location", "/two"}}},
                   {"/to-plain", {{"status", 302}, {"location", "http://localhost:1/"}}}});
  test_host::ConnectProxy proxy(dir / "proxy.log");
  const auto through = proxy.use();
  struct Case {
    std::string path;
    long status;
    std::optional<uint64_t> length;
    std::vector<std::string> chunks;
  } cases[] = {
      {"/missing", 404, 0, {}},
      {"/two", 200, 1000, {body.substr(0, 500), body.substr(500)}},
      {"/moved", 200, 1000, {body.substr(0, 500), body.substr(500)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Seen seen;
    ASSERT_TRUE(download::get(request(c.path), recording(seen)).has_value());
    ASSERT_EQ(seen.heads.size(), 1u);
    EXPECT_EQ(seen.heads[0].status, c.status);
    EXPECT_EQ(seen.heads[0].content_length, c.length);
    EXPECT_EQ(seen.chunks, c.chunks);
  }
  Seen seen;
  auto refused = download::get(request("/to-plain"), recording(seen));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().stage, download::Stage::kRequest);
  EXPECT_EQ(refused.error().message, "refused a redirect to http://localhost:1/: not https");
  EXPECT_TRUE(seen.heads.empty());
  // Every request went through the proxy (a redirect's second hop may reuse the tunnel).
  const auto targets = proxy.targets();
  ASSERT_FALSE(targets.empty());
  for (const auto& t : targets) EXPECT_EQ(t, "localhost:" + std::to_string(host.port()));
  EXPECT_GE(targets.size(), 3u);
}

TEST(StatusText, StandardPhraseOrUnknown) {
  EXPECT_EQ(download::status_text(404), "404 Not Found");
  EXPECT_EQ(download::status_text(200), "200 OK");
  EXPECT_EQ(download::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(download::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(download::status_text(299), "299 <unknown status code>");
}

}  // namespace
