#pragma once
// The sign-in listener: a blocking TCP listener on 127.0.0.1 with one plain thread that answers
// the browser with a small callback page, whose script sends the page's full address back in the
// "Full-Url" header. The thread delivers that address once, or stops on the stop signal or a
// request for "/exit", and then closes the listener.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/common/error.h"

namespace oauth {

struct OauthConfig {
  std::optional<std::vector<uint16_t>> ports;  // tried in order; absent: the system picks
  std::optional<std::string> response;          // the page shown after the sign-in
};

// The four bytes that stop a listener when they open a connection.
inline constexpr std::string_view stop_signal{"\x01\x03\x03\x07", 4};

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
  // Asks the thread to end without an event, as soon as the connection in hand (if any) is done;
  // the destructor then joins it.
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

// Binds the listener and starts its thread.
vel::Result<Listener> start_with_config(const OauthConfig& config, DeliverCallback deliver);

// Sends the stop signal to whatever listens on 127.0.0.1 at `port`.
vel::Status cancel(uint16_t port);

// One accepted connection (closed before returning): nothing to keep waiting, the empty text
// to stop, or the callback URL.
std::optional<std::string> handle_connection(int connection_fd, const std::optional<std::string>& response,
                                             uint16_t port);

// The callback page for a configured response (or the default page) and a script host.
std::string compose_page(const std::optional<std::string>& response, std::string_view host, uint16_t port);

}  // namespace oauth
