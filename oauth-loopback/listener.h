#pragma once
// The sign-in listener: a TCP listener on 127.0.0.1 (and on [::1] at the same port, where the
// machine has an IPv6 loopback) with one plain thread that answers the browser with a small
// callback page, whose script sends the page's full address back in the "Full-Url" header. The
// thread delivers that address once, or stops on the stop signal or a request for "/exit", and
// then closes the listener.
//
// The thread serves its connections side by side (one poll over the listeners, the owner's
// wake-up and every open connection), so that a browser's silent or slow connection never holds
// up another's callback. Each connection is read until the blank line that ends its head, and
// only then judged (oauth-loopback/head_reader.h): a request for the page gets the page and is
// closed, the callback ends the listener. A connection whose first bytes are the stop signal
// ends it too, whatever follows them; while all it has sent is the start of the stop signal, it
// is waited on. No answer at all, only a close, for bytes that are not an HTTP/1 request head
// (as soon as they show it), for a head whose Host names another site than this listener, for
// a head the peer stops sending before its end, and for one still incomplete at head_limit
// bytes or connection_time_limit after its connection came.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "oauth-loopback/head_reader.h"
#include "platform/common/error.h"

namespace oauth {

struct OauthConfig {
  std::optional<std::vector<uint16_t>> ports;  // tried in order; absent: the system picks
  std::optional<std::string> response;          // the page shown after the sign-in
};

// How long a connection has for its head, and then again for taking its answer.
inline constexpr std::chrono::seconds connection_time_limit{10};
// How many connections are served at once; one more closes the oldest.
inline constexpr size_t connection_limit = 16;

// Receives the callback URL text, at most once per listener.
using DeliverCallback = std::function<void(std::string url_text)>;

// A started listener and its thread, which this object owns: dropping it ends the thread (without
// an event) and joins it, so no thread outlives its owner.
class Listener {
 public:
  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  uint16_t port() const { return port_; }
  // The thread has done its work by itself (a callback, the stop signal, "/exit"): joining it
  // waits for nothing but its last clean-up. True before the listener's port is closed.
  bool ended() const;
  // Asks the thread to end without an event, at once: the connections still open are closed,
  // those still sending their head without an answer, and a page being written cut short. The
  // destructor then joins it.
  void request_stop();

  struct Shared;  // what the owner and the thread share: the owner's wake-up and the end mark

 private:
  friend vel::Result<Listener> start_with_config(const OauthConfig& config, DeliverCallback deliver);
  Listener(uint16_t port, std::shared_ptr<Shared> shared, std::thread thread);
  void end();

  uint16_t port_ = 0;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Binds the listener and starts its thread. A port is taken only where both loopback addresses
// are free on it; the system's choice (no ports, or port 0) is one where they are.
vel::Result<Listener> start_with_config(const OauthConfig& config, DeliverCallback deliver);

// Sends the stop signal to whatever listens on 127.0.0.1 at `port`.
vel::Status cancel(uint16_t port);

// The callback page for a configured response (or the default page) and a script host.
std::string compose_page(const std::optional<std::string>& response, std::string_view host, uint16_t port);

}  // namespace oauth
