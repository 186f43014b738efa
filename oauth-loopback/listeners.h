#pragma once
// The listeners the plug-in has started, owned so that none of their threads outlives it: a
// thread that has ended by itself is joined at the next start or cancel, and the application's
// exit ends and joins them all. Sign-ins one after another therefore keep at most the running
// listeners and those that ended since the last start or cancel.
#include <mutex>
#include <vector>

#include "oauth-loopback/listener.h"

namespace oauth {

class Listeners {
 public:
  // start_with_config, kept; refused with "The application is exiting" after stop_all.
  vel::Result<uint16_t> start(const OauthConfig& config, DeliverCallback deliver);
  // oauth::cancel: the stop signal, whose listener ends when its thread takes the connection.
  vel::Status cancel(uint16_t port);
  // The application's exit: every thread is told to end, without an event, and joined.
  void stop_all();
  // How many threads are held (running, or ended and not joined yet).
  size_t held() const;

 private:
  void reap();  // with mutex_ held

  mutable std::mutex mutex_;
  std::vector<Listener> listeners_;
  bool closed_ = false;
};

}  // namespace oauth
