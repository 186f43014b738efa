#pragma once
// The HTTP client's command table:
//   fetch {clientConfig}  -> request id (the URL admitted by the call's scope first)
//   fetch_send {rid}      -> {status, statusText, headers, url, rid}
//   fetch_read_body {rid} -> {data: base64, done}
#include <memory>

#include "platform/plugins/http/client.h"
#include "platform/webview/command.h"

namespace acl {
class Authority;
}

namespace plugins::http {

class Commands {
 public:
  explicit Commands(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  // False for a name that is not one of the three.
  bool handle(webview::Invoke& call, const std::shared_ptr<const acl::Authority>& authority);

 private:
  void fetch(webview::Invoke& call, const std::shared_ptr<const acl::Authority>& authority);
  std::shared_ptr<Client> client_;
};

}  // namespace plugins::http
