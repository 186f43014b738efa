#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/plugins/common/base64.h"
#include "platform/plugins/websocket/client.h"
#include "tests/plugins/answer.h"
#include "tests/plugins/peer.h"

namespace plugins::websocket {
namespace {

using plugins_test::Answer;
using plugins_test::Pending;

// Collects one connection's events in the order its sink received them. The sink shares the
// collection, so a connection that outlives the test's object still has somewhere to write.
class Events {
 public:
  Sink sink() const {
    return [state = state_](nlohmann::json e) {
      std::lock_guard lock(state->mutex);
      state->events.push_back(std::move(e));
      state->changed.notify_all();
    };
  }
  // Waits until `n` events have arrived (or 60 s), then answers all of them.
  std::vector<nlohmann::json> wait(size_t n) const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state_->events.size() >= n; });
    return state_->events;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<nlohmann::json> events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

ConnectConfig config_for(int port, const std::string& target, bool tls = false, const std::string& host = "127.0.0.1") {
  ConnectConfig c;
  c.tls = tls;
  c.host = host;
  c.port = static_cast<uint16_t>(port);
  c.host_header = host + ":" + std::to_string(port);
  c.target = target;
  c.url = std::string(tls ? "wss://" : "ws://") + c.host_header + target;
  return c;
}

class WebSocketClient : public ::testing::Test {
 protected:
  plugins_test::Peer peer{{"/usr/bin/python3", plugins_test::fixture("ws_peer.py")}};
  Client client;

  Answer connect(ConnectConfig config, Events& events) {
    Pending p;
    client.connect(std::move(config), events.sink(), p.responder());
    return p.get();
  }
  Answer send(uint64_t id, nlohmann::json message) {
    Pending p;
    client.send(id, message, p.responder());
    return p.get();
  }
};

TEST_F(WebSocketClient, HandshakeCarriesHeadersAndSubprotocolThenEchoesEveryKind) {
  Events events;
  auto config = config_for(peer.port, "/hello?x=1");
  config.headers = {{"X-Extra", "yes"}};
  config.protocols = {"Token123", "other"};
  Answer opened = connect(config, events);
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  const uint64_t id = opened.value.get<uint64_t>();

  auto hello = nlohmann::json::parse(events.wait(1)[0]["data"].get<std::string>());
  EXPECT_EQ(hello["subprotocol"], "Token123");
  EXPECT_EQ(hello["headers"]["x-extra"], "yes");
  EXPECT_EQ(hello["headers"]["sec-websocket-protocol"], "Token123, other");
  EXPECT_EQ(hello["headers"]["host"], "127.0.0.1:" + std::to_string(peer.port));

  const std::string binary("\0\x01\xff", 3);
  EXPECT_TRUE(send(id, {{"type", "Text"}, {"data", "héllo"}}).ok);
  EXPECT_TRUE(send(id, {{"type", "Binary"}, {"data", base64_encode(binary)}}).ok);
  events.wait(3);  // the peer answers pings ahead of its echoes
  EXPECT_TRUE(send(id, {{"type", "Ping"}, {"data", base64_encode("p")}}).ok);
  events.wait(4);  // the pong, before our close handshake reads the rest
  EXPECT_TRUE(send(id, {{"type", "Close"}, {"data", {{"code", 4000}, {"reason", "bye"}}}}).ok);

  auto all = events.wait(5);
  ASSERT_EQ(all.size(), 5u) << nlohmann::json(all).dump();
  EXPECT_EQ(all[1], (nlohmann::json{{"type", "Text"}, {"data", "héllo"}}));
  EXPECT_EQ(all[2], (nlohmann::json{{"type", "Binary"}, {"data", base64_encode(binary)}}));
  EXPECT_EQ(all[3], (nlohmann::json{{"type", "Pong"}, {"data", base64_encode("p")}}));
  EXPECT_EQ(all[4], nlohmann::json::parse(R"({"type": "Close", "data": {"code": 4000, "reason": "bye"}})"));

  // After the close the id is gone; sends are refused, not lost silently.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (client.size() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(send(id, {{"type", "Text"}, {"data", "late"}}).value, "connection " + std::to_string(id) + " is closed");
}

TEST_F(WebSocketClient, DeliversABurstInOrderAndThenThePeersClose) {
  Events events;
  const int n = 2000;
  ASSERT_TRUE(connect(config_for(peer.port, "/burst?n=" + std::to_string(n)), events).ok);
  auto all = events.wait(n + 1);
  ASSERT_EQ(all.size(), size_t(n + 1));
  for (int i = 0; i < n; ++i) ASSERT_EQ(all[i]["data"], std::to_string(i)) << i;
  EXPECT_EQ(all[n], nlohmann::json::parse(R"({"type": "Close", "data": {"code": 4001, "reason": "done"}})"));
}

TEST_F(WebSocketClient, AnswersThePeersPingAndReportsIt) {
  Events events;
  ASSERT_TRUE(connect(config_for(peer.port, "/ping"), events).ok);
  auto all = events.wait(2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (nlohmann::json{{"type", "Ping"}, {"data", base64_encode("are you there")}}));
  EXPECT_EQ(all[1], (nlohmann::json{{"type", "Text"}, {"data", "pong received"}}));
}

TEST_F(WebSocketClient, FailedConnectsAndBadMessagesAreRejected) {
  const std::string base = "failed to connect to ws://127.0.0.1:" + std::to_string(peer.port);
  struct Case {
    ConnectConfig config;
    std::string error;
  };
  auto offered = config_for(peer.port, "/wrong-protocol");
  offered.protocols = {"mine"};
  const std::vector<Case> cases = {
      {config_for(peer.port, "/reject"), base + "/reject: HTTP error: 401 Unauthorized"},
      {offered, base + "/wrong-protocol: the server chose the subprotocol \"unoffered\", which was not offered"},
      {config_for(1, "/"), "failed to connect to ws://127.0.0.1:1/: Connection refused"},
  };
  for (const auto& c : cases) {
    Events events;
    Answer a = connect(c.config, events);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.error);
  }
  EXPECT_EQ(client.size(), 0u);

  Events events;
  Answer opened = connect(config_for(peer.port, "/hello"), events);
  ASSERT_TRUE(opened.ok);
  const uint64_t id = opened.value.get<uint64_t>();
  const std::vector<std::pair<nlohmann::json, std::string>> bad = {
      {{{"type", "Shout"}}, "invalid message: unknown type \"Shout\""},
      {{{"type", "Text"}, {"data", 5}}, "invalid message: the data of a Text message must be text"},
      {{{"type", "Binary"}, {"data", "%%"}}, "invalid message: the data of a Binary message must be base64 text"},
      {{{"type", "Ping"}, {"data", base64_encode(std::string(126, 'x'))}}, "invalid message: a Ping payload holds at most 125 bytes"},
      {{{"type", "Close"}, {"data", {{"code", 999}}}}, "invalid message: a close code lies between 1000 and 4999"},
      {"Text", "invalid message: expected {\"type\": ..., \"data\": ...}"},
  };
  for (const auto& [message, error] : bad) EXPECT_EQ(send(id, message).value, error) << message.dump();
  EXPECT_EQ(send(12345, {{"type", "Text"}, {"data", "x"}}).value, "connection 12345 is closed");
}

TEST_F(WebSocketClient, ShutdownEndsEveryConnectionWithAnAbnormalClose) {
  Events events;
  ASSERT_TRUE(connect(config_for(peer.port, "/hello"), events).ok);
  events.wait(1);
  client.shutdown();
  auto all = events.wait(2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], nlohmann::json::parse(R"({"type": "Close", "data": {"code": 1006, "reason": "the connection was dropped"}})"));
  Pending after;
  client.connect(config_for(peer.port, "/hello"), events.sink(), after.responder());
  EXPECT_FALSE(after.get().ok);
}

// wss against a server whose certificate a private authority signed; OpenSSL finds that
// authority through SSL_CERT_FILE, the way a test build's trust store would.
TEST(WebSocketTls, VerifiesTheServerCertificateAndItsName) {
  const auto dir = std::filesystem::temp_directory_path() / ("velmot-wss-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext "
                           "subjectAltName=DNS:localhost -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  plugins_test::Peer peer{{"/usr/bin/python3", plugins_test::fixture("ws_peer.py"), "--tls", cert, key}};

  {  // not trusted
    Client client;
    Events events;
    Pending p;
    client.connect(config_for(peer.port, "/hello", true, "localhost"), events.sink(), p.responder());
    Answer a = p.get();
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.value.get<std::string>().find("certificate verify failed"), std::string::npos) << a.value;
  }
  setenv("SSL_CERT_FILE", cert.c_str(), 1);
  {  // trusted, and the right name
    Client client;
    Events events;
    Pending p;
    client.connect(config_for(peer.port, "/hello", true, "localhost"), events.sink(), p.responder());
    ASSERT_TRUE(p.get().ok);
    EXPECT_EQ(events.wait(1)[0]["type"], "Text");
  }
  {  // trusted, but reached under another name
    Client client;
    Events events;
    Pending p;
    client.connect(config_for(peer.port, "/hello", true, "127.0.0.1"), events.sink(), p.responder());
    EXPECT_FALSE(p.get().ok);
  }
  unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace plugins::websocket
