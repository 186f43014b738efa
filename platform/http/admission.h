#pragma once
// Admission: the bound on open connections (a new one's place) and the bound on connections
// none of whose requests has been admitted yet (the oldest of them refused first). Plain C++,
// so that its tests need no Beast; the connections themselves are in connection.h.
#include <algorithm>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/http/router.h"
#include "platform/http/server.h"

namespace http {

// A connection as the list of unadmitted ones sees it.
class Listed {
 public:
  virtual ~Listed() = default;
  // A share of the connection, or nothing when its last owner has let go already.
  virtual std::shared_ptr<Listed> share() = 0;
  // Ends the connection from outside, on its own executor.
  virtual void refuse() = 0;

 private:
  friend struct Shared;
  std::optional<std::list<Listed*>::iterator> listed_;  // guarded by Shared::lock
};

// Where a new connection stands against the bound on connections (ServeOptions).
enum class Place {
  held,     // within the bound: served as long as it likes
  extra,    // past it: one plain request is answered, then the connection ends; a socket upgrade gets 503
  refused,  // past the extras too: 503 at once
};

// What every connection of one listener shares: the routes, the limits, the count of open
// connections and the connections not yet admitted, oldest first.
struct Shared {
  Shared(std::shared_ptr<const Router> r, ServeOptions o) : router(std::move(r)), options(o) {}

  // A connection's place among the open ones, given back when the last of its holders (the
  // connection, then the WebSocket it became) lets go.
  class Slot {
   public:
    Slot(std::shared_ptr<Shared> shared, Place place) : shared_(std::move(shared)), place_(place) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { shared_->leave(place_); }
    Place place() const { return place_; }

   private:
    std::shared_ptr<Shared> shared_;
    Place place_;
  };

  static std::shared_ptr<Slot> enter(const std::shared_ptr<Shared>& self) {
    Place place = Place::held;
    {
      std::lock_guard guard(self->lock);
      const auto& o = self->options;
      if (o.max_connections == 0 || self->held < o.max_connections) {
        ++self->held;
      } else if (self->extras < o.max_extra_connections) {
        ++self->extras;
        place = Place::extra;
      } else {
        place = Place::refused;
      }
    }
    return std::make_shared<Slot>(self, place);
  }

  void leave(Place place) {
    std::lock_guard guard(lock);
    if (place == Place::held) --held;
    if (place == Place::extra) --extras;
  }

  // Lists a connection whose first bytes have come; when that passes the bound, the oldest
  // listed one is refused. A connection that has sent nothing yet is not listed: it costs
  // a descriptor and a small buffer, which the bound on connections already limits, and
  // a burst of clients (whose heads the listener's queue held back) would otherwise cut one
  // another before any of them had a chance to show the token.
  void list(Listed* c) {
    std::shared_ptr<Listed> oldest;
    {
      std::lock_guard guard(lock);
      c->listed_ = unadmitted.insert(unadmitted.end(), c);
      if (unadmitted.size() <= std::max<size_t>(options.max_unadmitted, 1)) return;
      Listed* first = unadmitted.front();
      unadmitted.pop_front();
      first->listed_.reset();
      oldest = first->share();
    }
    // Outside the lock: this may be the last share, and the connection's end unlists it.
    if (oldest) oldest->refuse();
  }

  // Takes a connection off the list (admitted, upgraded or gone); nothing when it is not on it.
  void unlist(Listed* c) {
    std::lock_guard guard(lock);
    if (!c->listed_) return;
    unadmitted.erase(*c->listed_);
    c->listed_.reset();
  }

  // How many connections are listed now.
  size_t unadmitted_count() {
    std::lock_guard guard(lock);
    return unadmitted.size();
  }

  // How many connections (held, extra) are open now.
  std::pair<size_t, size_t> open_count() {
    std::lock_guard guard(lock);
    return {held, extras};
  }

  std::shared_ptr<const Router> router;
  ServeOptions options;
  std::mutex lock;
  std::list<Listed*> unadmitted;
  size_t held = 0;
  size_t extras = 0;
};

}  // namespace http
