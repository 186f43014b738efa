#pragma once
// The page's WebSocket client: connections by id, on Boost.Beast over the shared runtime.
//
// Every event of a connection (messages, pings and pongs that arrive, and its end) goes to that
// connection's sink, one call at a time and in the order the frames arrived; the connection's
// end is always the last event, exactly once. Sends are written one after another in the order
// they were submitted, each answered when its frame has been written.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/error.h"
#include "platform/plugins/common/headers.h"
#include "platform/webview/command.h"

namespace plugins::websocket {

struct ConnectConfig {
  std::string url;   // as the URL parser writes it back, for messages
  bool tls = false;  // wss
  std::string host;  // as a resolver takes it (IPv6 without brackets)
  uint16_t port = 0;
  std::string host_header;  // the Host header: host, with ":port" when not the scheme's default
  std::string target;       // path and query
  HeaderList headers;
  std::vector<std::string> protocols;
  size_t max_message_size = 64 * 1024 * 1024;
};

// An event for the page:
//   {"type": "Text", "data": text}, {"type": "Binary" | "Ping" | "Pong", "data": base64 text},
//   {"type": "Close", "data": {"code": n, "reason": text}}.
// A connection that ends without a close handshake closes with 1006 and the failure's text.
using Sink = std::function<void(nlohmann::json event)>;

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens a connection. Answers its id once the handshake is done, or rejects with
  // "failed to connect to {url}: {why}"; the sink is called only after a successful answer.
  // The connection belongs to `document`: only it can send on it.
  void connect(ConnectConfig config, Sink sink, webview::Responder responder, uint64_t document = 0);

  // Sends on connection `id` a message of the same shape as the events (for "Close", data is
  // optional and may hold only a code). Answers null once written.
  void send(uint64_t id, const nlohmann::json& message, webview::Responder responder, uint64_t document = 0);

  // The document's connections close (1001, "going away"; one not open yet is dropped), and
  // their ids are forgotten at once.
  void end_document(uint64_t document);

  // Drops every connection at once (at application exit); each sink gets its end.
  void shutdown();

  size_t size() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace plugins::websocket
