#pragma once
// The WebSocket client's command table:
//   connect {url, onMessage, headers?, protocols?} -> connection id
//   send {id, message}                           -> null once written
// `onMessage` is the id of a page callback (core.transformCallback); every event of the
// connection is handed to the sink that `make_sink` builds for it.
#include <functional>
#include <memory>

#include "platform/plugins/websocket/client.h"
#include "platform/webview/command.h"

namespace plugins::websocket {

// Reads ws/wss URLs into what a connection needs; other schemes are refused.
vel::Result<ConnectConfig> read_url(const std::string& text);

class Commands {
 public:
  using SinkFactory = std::function<Sink(const webview::Invoke& call, uint64_t callback_id)>;
  Commands(std::shared_ptr<Client> client, SinkFactory make_sink)
      : client_(std::move(client)), make_sink_(std::move(make_sink)) {}
  bool handle(webview::Invoke& call);

 private:
  void connect(webview::Invoke& call);
  std::shared_ptr<Client> client_;
  SinkFactory make_sink_;
};

}  // namespace plugins::websocket
