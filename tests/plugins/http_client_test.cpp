#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>

#include <filesystem>
#include <fstream>

#include "platform/plugins/common/base64.h"
#include "platform/plugins/http/client.h"
#include "platform/plugins/http/data_url.h"
#include "tests/plugins/answer.h"
#include "tests/plugins/peer.h"

namespace plugins::http {
namespace {

using plugins_test::Answer;
using plugins_test::Pending;

TEST(HttpClientConfig, ReadsAndRefusesFields) {
  struct Case {
    nlohmann::json config;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{{"url", "http://localhost:51050/x"}}, ""},
      {{{"url", "http://localhost:51050/x"}, {"method", "post"}, {"body", "aGk="}}, ""},
      {{{"url", "http://localhost:51050/x"}, {"headers", 5}}, "invalid clientConfig: headers must be [name, value] pairs"},
      {{{"method", "GET"}}, "invalid clientConfig: missing field `url`"},
      {{{"url", "u"}, {"method", "GE T"}}, "invalid clientConfig: the method must be an HTTP token"},
      {{{"url", "u"}, {"method", "connect"}}, "invalid clientConfig: the method connect is not allowed"},
      {{{"url", "u"}, {"headers", {{"X-A", "1\r\nInjected: yes"}}}}, "invalid clientConfig: invalid value of header X-A"},
      {{{"url", "u"}, {"headers", {{"Bad Name", "1"}}}}, "invalid clientConfig: invalid header name \"Bad Name\""},
      {{{"url", "u"}, {"body", "aGk="}}, "invalid clientConfig: a GET request cannot have a body"},
      {{{"url", "u"}, {"method", "PUT"}, {"body", "not base64!"}}, "invalid clientConfig: the body must be base64 text"},
      {{{"url", "u"}, {"redirect", "sometimes"}}, "invalid clientConfig: redirect must be \"follow\", \"error\" or \"manual\""},
      {{{"url", "u"}, {"connectTimeout", -5}}, "invalid clientConfig: connectTimeout must be a positive number of milliseconds"},
      {nlohmann::json::array(), "invalid clientConfig: expected an object"},
  };
  for (const auto& c : cases) {
    auto config = read_client_config(c.config);
    if (c.error.empty()) {
      EXPECT_TRUE(config) << c.config.dump() << ": " << config.error().message;
    } else {
      ASSERT_FALSE(config) << c.config.dump();
      EXPECT_EQ(config.error().message, c.error);
    }
  }
  auto post = read_client_config({{"url", "u"}, {"method", "post"}, {"body", "aGk="}, {"headers", {{"X-A", " v "}}}});
  ASSERT_TRUE(post);
  EXPECT_EQ(post->method, "POST");  // fetch's normalisation of the well-known methods
  EXPECT_EQ(post->body, "hi");
  EXPECT_EQ(post->headers, (HeaderList{{"X-A", "v"}}));
  EXPECT_EQ(read_client_config({{"url", "u"}, {"method", "patch"}})->method, "patch");  // others keep their case
}

TEST(HttpDataUrl, DecodesLikeFetch) {
  struct Case {
    std::string url, mime, body;
  };
  const std::vector<Case> cases = {
      {"data:,Hello%2C%20World%21", "text/plain;charset=US-ASCII", "Hello, World!"},
      {"data:text/plain;base64,SGVsbG8sIFdvcmxkIQ==", "text/plain", "Hello, World!"},
      {"data:text/plain;base64,SGVsbG8sIFdvcmxkIQ", "text/plain", "Hello, World!"},  // padding is optional
      {"data:TEXT/HTML;Charset=UTF-8,%3Cb%3E", "text/html;charset=UTF-8", "<b>"},
      {"data:;charset=utf-8,x", "text/plain;charset=utf-8", "x"},
      {"data:application/octet-stream; base64 ,AP8=#frag", "application/octet-stream", std::string("\0\xff", 2)},
      {"data:nonsense,x", "text/plain;charset=US-ASCII", "x"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_data_url(c.url);
    ASSERT_TRUE(decoded) << c.url << ": " << decoded.error().message;
    EXPECT_EQ(decoded->mime_type, c.mime) << c.url;
    EXPECT_EQ(decoded->body, c.body) << c.url;
  }
  EXPECT_EQ(decode_data_url("data:text/plain").error().message, "invalid data URL: no comma");
  EXPECT_EQ(decode_data_url("data:;base64,a").error().message, "invalid data URL: the body is not valid base64");
}

TEST(HttpBase64, RoundTripsEveryLength) {
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    auto back = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
    bytes += static_cast<char>(n * 37);
  }
  EXPECT_EQ(base64_encode("hi!?"), "aGkhPw==");
  EXPECT_FALSE(base64_decode("a"));
  EXPECT_FALSE(base64_decode("a*=="));
}

// ---- Transfers against a real HTTP server ----

class HttpTransfer : public ::testing::Test {
 protected:
  plugins_test::Peer peer{{"/usr/bin/python3", plugins_test::fixture("http_peer.py")}};
  Client client;

  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(peer.port) + path; }

  uint64_t add(nlohmann::json config, Client::AdmitRedirect admit = {}) {
    auto parsed = read_client_config(config);
    EXPECT_TRUE(parsed) << parsed.error().message;
    return client.add_request(*parsed, std::move(admit));
  }
  Answer send(uint64_t rid) {
    Pending p;
    client.send(rid, p.responder());
    return p.get();
  }
  // Reads the body to its end; `pieces` counts the chunks.
  std::string read_all(uint64_t rid, int* pieces = nullptr) {
    std::string body;
    for (;;) {
      Pending p;
      client.read_body(rid, p.responder());
      Answer a = p.get();
      EXPECT_TRUE(a.ok) << a.value.dump();
      if (!a.ok || a.value["done"].get<bool>()) break;
      auto bytes = base64_decode(a.value["data"].get<std::string>());
      EXPECT_TRUE(bytes);
      EXPECT_LE(bytes->size(), Client::kReadChunk);
      body += *bytes;
      if (pieces) ++*pieces;
    }
    return body;
  }
  static std::string header(const nlohmann::json& head, const std::string& name) {
    for (const auto& h : head["headers"])
      if (h[0] == name) return h[1];
    return "<absent>";
  }
};

TEST_F(HttpTransfer, SendsMethodHeadersAndBodyAndAnswersTheHead) {
  const uint64_t rid = add({{"url", url("/echo?q=1")},
                            {"method", "PUT"},
                            {"headers", {{"X-Token", "abc"}, {"Content-Type", "text/plain"}}},
                            {"body", base64_encode(std::string("a\0b", 3))}});
  Answer head = send(rid);
  ASSERT_TRUE(head.ok) << head.value.dump();
  EXPECT_EQ(head.value["status"], 200);
  EXPECT_EQ(head.value["statusText"], "OK");
  EXPECT_EQ(head.value["url"], url("/echo?q=1"));
  EXPECT_EQ(head.value["rid"], rid);
  EXPECT_EQ(header(head.value, "Content-Type"), "application/json");
  int multi = 0;
  for (const auto& h : head.value["headers"]) multi += h[0] == "X-Multi";
  EXPECT_EQ(multi, 2);  // repeated headers stay separate

  auto echo = nlohmann::json::parse(read_all(rid));
  EXPECT_EQ(echo["method"], "PUT");
  EXPECT_EQ(echo["body"], std::string("a\0b", 3));
  EXPECT_EQ(echo["headers"]["x-token"], "abc");
  EXPECT_EQ(echo["headers"]["content-type"], "text/plain");
  EXPECT_FALSE(echo["headers"].contains("expect"));
  EXPECT_EQ(client.size(), 0u);  // forgotten once read to the end

  // A POST without a body of the page's gets no content type made up by the client.
  const uint64_t post = add({{"url", url("/echo")}, {"method", "POST"}, {"body", base64_encode("k=v")}});
  ASSERT_TRUE(send(post).ok);
  auto posted = nlohmann::json::parse(read_all(post));
  EXPECT_EQ(posted["body"], "k=v");
  EXPECT_FALSE(posted["headers"].contains("content-type"));
}

TEST_F(HttpTransfer, StreamsALargeBodyInBoundedPieces) {
  const size_t n = 24 * 1024 * 1024 + 17;
  const uint64_t rid = add({{"url", url("/big?n=" + std::to_string(n))}});
  Answer head = send(rid);
  ASSERT_TRUE(head.ok) << head.value.dump();
  int pieces = 0;
  const std::string body = read_all(rid, &pieces);
  ASSERT_EQ(body.size(), n);
  EXPECT_GE(pieces, static_cast<int>(n / Client::kReadChunk));
  for (size_t i = 0; i < n; i += 4099) ASSERT_EQ(static_cast<uint8_t>(body[i]), i % 256) << i;
}

TEST_F(HttpTransfer, RedirectsAreHeldToTheAdmissionTest) {
  auto to = [&](const std::string& target, int status = 302) {
    return url("/redirect?status=" + std::to_string(status) + "&to=" + target);
  };
  std::vector<std::string> asked;
  auto admit = [&](const url::Url& next) -> vel::Status {
    const std::string u = next.href();
    asked.push_back(u);
    if (u.find("/echo") == std::string::npos)
      return vel::fail("url not allowed on the configured scope: " + u);
    return vel::ok();
  };

  // followed: the final URL is answered, 303 turns a POST into a GET without its body
  uint64_t rid = add({{"url", to("/echo", 303)}, {"method", "POST"}, {"body", base64_encode("x")}}, admit);
  Answer head = send(rid);
  ASSERT_TRUE(head.ok) << head.value.dump();
  EXPECT_EQ(head.value["url"], url("/echo"));
  EXPECT_EQ(nlohmann::json::parse(read_all(rid))["method"], "GET");
  EXPECT_EQ(asked, std::vector<std::string>{url("/echo")});

  // a hop outside the allow-list fails the request with the refusal
  rid = add({{"url", to("http://example.invalid/")}}, admit);
  head = send(rid);
  EXPECT_FALSE(head.ok);
  EXPECT_EQ(head.value, "url not allowed on the configured scope: http://example.invalid/");

  rid = add({{"url", to("/echo")}, {"redirect", "error"}}, admit);
  EXPECT_EQ(send(rid).value, "unexpected redirect to " + url("/echo"));

  rid = add({{"url", to("/echo")}, {"redirect", "manual"}}, admit);
  head = send(rid);
  EXPECT_EQ(head.value["status"], 302);
  EXPECT_EQ(header(head.value, "Location"), "/echo");
  EXPECT_EQ(read_all(rid), "moved");

  rid = add({{"url", to("/echo")}, {"maxRedirections", 0}}, admit);
  EXPECT_EQ(send(rid).value, "too many redirects at " + url("/echo"));
}

// A Location that libcurl's parser reads differently from the URL standard's: libcurl takes
// "127.0.0.1:P\" for credentials and goes to the other server, the standard (and the engine)
// read a path on the first one. The hop must go where the check looked.
TEST_F(HttpTransfer, ARedirectIsFetchedExactlyAsChecked) {
  auto escaped = [](std::string_view text) {
    std::string out;
    for (unsigned char c : text) out += std::isalnum(c) ? std::string(1, char(c)) : fmt::format("%{:02X}", c);
    return out;
  };
  plugins_test::Peer other{{"/usr/bin/python3", plugins_test::fixture("http_peer.py")}};
  const std::string here = "127.0.0.1:" + std::to_string(peer.port);
  const std::string there = "127.0.0.1:" + std::to_string(other.port);
  std::vector<std::string> asked;
  auto admit_here_only = [&](const url::Url& next) -> vel::Status {
    asked.push_back(next.href());
    if (next.origin() != "http://" + here)
      return vel::fail("url not allowed on the configured scope: " + next.href());
    return vel::ok();
  };
  const struct {
    std::string location, checked;
  } cases[] = {
      {"http://" + here + "\\@" + there + "/echo", "http://" + here + "/@" + there + "/echo"},
      {"HTTP://" + here + "/a/../echo?x=\"y\"#frag", "http://" + here + "/echo?x=%22y%22"},
      {"  /echo\\..\\b^c ", "http://" + here + "/b%5Ec"},
  };
  for (const auto& c : cases) {
    asked.clear();
    const uint64_t rid = add({{"url", url("/redirect?to=" + escaped(c.location))}}, admit_here_only);
    Answer head = send(rid);
    ASSERT_TRUE(head.ok) << c.location << ": " << head.value.dump();
    EXPECT_EQ(asked, std::vector<std::string>{c.checked}) << c.location;
    EXPECT_EQ(head.value["url"], c.checked) << c.location;
    const std::string body = read_all(rid);
    if (head.value["status"] == 200) {
      EXPECT_EQ(nlohmann::json::parse(body)["path"], c.checked.substr(("http://" + here).size()))
          << c.location;
    } else {
      EXPECT_EQ(head.value["status"], 404) << c.location;  // fetched here, where no such path exists
    }
  }
  // The scheme-relative reading of "/\host" names the other server, and is refused as such.
  asked.clear();
  Answer refused =
      send(add({{"url", url("/redirect?to=" + escaped("/\\" + there + "/echo"))}}, admit_here_only));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(asked, std::vector<std::string>{"http://" + there + "/echo"});
}

TEST_F(HttpTransfer, MisuseAndFailuresAreRejectedWithReasons) {
  EXPECT_EQ(send(999).value, "unknown request id 999");
  Pending early;
  const uint64_t rid = add({{"url", url("/echo")}});
  client.read_body(rid, early.responder());
  EXPECT_EQ(early.get().value, "the response of request " + std::to_string(rid) + " has not arrived");
  ASSERT_TRUE(send(rid).ok);
  EXPECT_EQ(send(rid).value, "request " + std::to_string(rid) + " was already sent");
  read_all(rid);
  Pending gone;
  client.read_body(rid, gone.responder());
  EXPECT_EQ(gone.get().value, "unknown response id " + std::to_string(rid));

  // nothing listens on port 1
  Answer refused = send(add({{"url", "http://127.0.0.1:1/"}}));
  ASSERT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.get<std::string>().starts_with("error sending request for url (http://127.0.0.1:1/): "))
      << refused.value;
  EXPECT_EQ(client.size(), 0u) << "every failed or finished request is forgotten";
}

TEST_F(HttpTransfer, ShutdownEndsAStalledBody) {
  const uint64_t rid = add({{"url", url("/stall")}});
  ASSERT_TRUE(send(rid).ok);
  std::string first;
  Pending p1;
  client.read_body(rid, p1.responder());
  ASSERT_TRUE(p1.get().ok);
  Pending stalled;
  client.read_body(rid, stalled.responder());  // the server sends nothing more
  client.shutdown();
  Answer a = stalled.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "error sending request for url (" + url("/stall") + "): the request was cancelled");
}

TEST_F(HttpTransfer, CookiesPersistThroughTheJar) {
  const auto dir = std::filesystem::temp_directory_path() / ("velmot-jar-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto jar = dir / "cache" / "cookies.txt";
  ASSERT_TRUE(client.load_cookies(jar));  // a missing jar is an empty one
  uint64_t rid = add({{"url", url("/set-cookie")}});
  ASSERT_TRUE(send(rid).ok);
  read_all(rid);
  rid = add({{"url", url("/cookies")}});
  ASSERT_TRUE(send(rid).ok);
  EXPECT_EQ(read_all(rid), "flavour=oat; secret=1");  // the store is shared between requests
  ASSERT_TRUE(client.save_cookies(jar));

  struct stat st {};
  ASSERT_EQ(::stat(jar.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(jar.parent_path()), {}), 1);  // no temporary left

  {
    // A session without a transfer never reads the jar, and its save must not empty it.
    Client idle;
    ASSERT_TRUE(idle.load_cookies(jar));
    ASSERT_TRUE(idle.save_cookies(jar));
  }
  Client next;
  ASSERT_TRUE(next.load_cookies(jar));
  auto config = read_client_config({{"url", url("/cookies")}});
  const uint64_t again = next.add_request(*config, {});
  Pending head;
  next.send(again, head.responder());
  ASSERT_TRUE(head.get().ok);
  Pending body;
  next.read_body(again, body.responder());
  EXPECT_EQ(*base64_decode(body.get().value["data"].get<std::string>()), "flavour=oat; secret=1");
  std::filesystem::remove_all(dir);
}

TEST(HttpCompleteResponse, AnswersHeadAndBodyWithoutANetwork) {
  Client client;
  const uint64_t rid = client.add_complete_response({200, "OK", {{"content-type", "text/plain"}}, "data:,hi"}, "hi");
  Pending head;
  client.send(rid, head.responder());
  Answer h = head.get();
  EXPECT_EQ(h.value, nlohmann::json::parse(R"({"status": 200, "statusText": "OK", "headers": [["content-type", "text/plain"]],
                                               "url": "data:,hi", "rid": )" + std::to_string(rid) + "}"));
  Pending body;
  client.read_body(rid, body.responder());
  EXPECT_EQ(body.get().value, (nlohmann::json{{"data", "aGk="}, {"done", false}}));
  Pending end;
  client.read_body(rid, end.responder());
  EXPECT_EQ(end.get().value, (nlohmann::json{{"data", ""}, {"done", true}}));
}

}  // namespace
}  // namespace plugins::http
