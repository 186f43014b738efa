/*
 * Holds the started listeners under one mutex: each start and cancel first erases those whose
 * threads ended by themselves, which joins them, and once stop_all has set closed_ no further
 * start is taken.
 */
#include "oauth-loopback/listeners.h"

#include <utility>

namespace oauth {

void Listeners::reap() {
  std::erase_if(listeners_, [](const Listener& listener) { return listener.ended(); });
}

vel::Result<uint16_t> Listeners::start(const OauthConfig& config, DeliverCallback deliver) {
  std::lock_guard lock(mutex_);
  if (closed_) return vel::fail("The application is exiting");
  reap();
  auto listener = start_with_config(config, std::move(deliver));
  if (!listener) return std::unexpected(listener.error());
  listeners_.push_back(std::move(*listener));
  return listeners_.back().port();
}

vel::Status Listeners::cancel(uint16_t port) {
  // Sent before the lock is taken, so other starts and cancels do not wait on it; a listener that
  // has not yet taken the signal is left for a later reap.
  auto sent = oauth::cancel(port);
  std::lock_guard lock(mutex_);
  reap();
  return sent;
}

void Listeners::stop_all() {
  std::vector<Listener> all;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    all = std::exchange(listeners_, {});
  }
  // All are told first, so that they end side by side; each is joined as it goes.
  for (auto& listener : all) listener.request_stop();
}

size_t Listeners::held() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

}  // namespace oauth
