#pragma once
// Binding a TCP listener and serving HTTP/1.1 (with WebSocket upgrades) through a Router on the
// shared runtime.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/common/error.h"
#include "platform/http/router.h"

namespace http {

// A bound, listening socket (owned descriptor).
class Listener {
 public:
  Listener() = default;
  explicit Listener(int fd) : fd_(fd) {}
  Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Resolves "host:port" with the system resolver and binds a listener on the first resolved
// address that binds, in the resolver's order. Blocks: run it off the runtime's ring.
// Errors: the resolver's text, "could not resolve to any address", or the last bind error.
vel::Result<Listener> bind_first(const std::string& host, uint16_t port);

// What a peer may hold of the server before it is let go.
struct ServeOptions {
  // From the moment a request is awaited until its head and body are in (and its answer out):
  // a connection that has not delivered its next request by then is closed. Also the time a
  // WebSocket has for its opening and closing handshakes.
  std::chrono::milliseconds request_time_limit{std::chrono::seconds(30)};
  // A WebSocket on which nothing has arrived for half of this is pinged (browsers answer by
  // themselves); one on which nothing, not even that answer, has arrived for all of it is closed.
  std::chrono::milliseconds socket_idle_limit{std::chrono::seconds(300)};
  // Connections none of whose requests has been admitted yet (see Response::admitted). When a
  // new one would pass this number, the oldest of them is closed.
  size_t max_unadmitted = 128;
  // Connections open at once, WebSockets included. One past this is an extra: a plain request
  // on it is answered and the connection then ends (so the dashboard's own requests still get
  // in), a WebSocket upgrade gets 503; past the extras too, 503 is written at once and the
  // connection ends. 0: serve() derives both from the descriptor limit, keeping a reserve for
  // the extras, the terminals and files (see connection_bounds).
  size_t max_connections = 0;
  size_t max_extra_connections = 0;
};

// The bounds on connections for a descriptor limit: three quarters of it held, an eighth for
// extras, the rest for everything else.
void connection_bounds(ServeOptions& options, size_t descriptor_limit);

// Accepts connections for ever on the runtime and serves each concurrently. A failed accept
// that concerns one connection is skipped; any other is retried after one second.
// Fails only when the listener cannot be taken over.
vel::Status serve(Listener listener, std::shared_ptr<const Router> router, ServeOptions options = {});

}  // namespace http
