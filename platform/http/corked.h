#pragma once
// A stream layer under a WebSocket that can hold writes back: while corked, whatever the
// WebSocket writes (its frames, and its own pings, pongs and close frames alike) is kept in
// order and reported written at once, and uncorking sends it all with one write. A sender of
// many small frames thus pays one system call per batch instead of one per frame, and the
// WebSocket keeps its framing, its control frames and its limits as they are.
//
// Part of websocket_stream.h, under connection.h: Beast lives there only.
#include <boost/asio/buffer.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace http {

template <class Next>
class Corked {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  explicit Corked(Next next) : next_(std::move(next)) {}

  executor_type get_executor() { return next_.get_executor(); }
  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::beast::error_code, std::size_t)>(
        [this](auto done, const Buffers& b) {
          if (!corked_ && !flushing_) {
            next_.async_write_some(b, std::move(done));
            return;
          }
          // Appended piece by piece: growing the string first would zero every byte before the copy.
          const std::size_t n = boost::asio::buffer_size(b);
          for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
            const boost::asio::const_buffer piece(*it);
            held_.append(static_cast<const char*>(piece.data()), piece.size());
          }
          boost::asio::defer(boost::beast::bind_front_handler(std::move(done), boost::beast::error_code{}, n));
        },
        handler, buffers);
  }

  // From now on writes are held. Only on the stream's executor, like every call here.
  void cork() { corked_ = true; }

  // Runs `then` once nothing is held or being sent any more: the stream's end waits for what
  // the WebSocket has reported written (a close frame above all).
  void after_flush(std::function<void()> then) {
    if (!corked_ && !flushing_) return then();
    after_flush_ = std::move(then);
  }

  // Sends everything held, and whatever is written while that is under way, then lets writes
  // through again; `done` learns how the sending went.
  void uncork(std::function<void(boost::beast::error_code)> done) {
    corked_ = false;
    if (flushing_) {
      // Cannot happen with one sender; kept sound all the same.
      boost::asio::defer(next_.get_executor(), [done = std::move(done)] { done({}); });
      return;
    }
    flush(std::move(done));
  }

 private:
  void flush(std::function<void(boost::beast::error_code)> done) {
    if (held_.empty()) {
      flushing_ = false;
      boost::asio::defer(next_.get_executor(), [done = std::move(done)] { done({}); });
      if (auto then = std::exchange(after_flush_, nullptr)) then();
      return;
    }
    flushing_ = true;
    sending_.swap(held_);
    held_.clear();
    boost::asio::async_write(next_, boost::asio::buffer(sending_),
                             [this, done = std::move(done)](boost::beast::error_code ec, std::size_t) mutable {
                               sending_.clear();
                               if (ec) {
                                 flushing_ = false;
                                 held_.clear();
                                 if (auto then = std::exchange(after_flush_, nullptr)) then();
                                 return done(ec);
                               }
                               flush(std::move(done));
                             });
  }

  Next next_;
  bool corked_ = false;
  bool flushing_ = false;
  std::function<void()> after_flush_;
  std::string held_;
  std::string sending_;
};

// How a WebSocket ends the stream under it: as it would the next layer's.
template <class Next>
void teardown(boost::beast::role_type role, Corked<Next>& stream, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, Corked<Next>& stream, Handler&& handler) {
  auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  stream.after_flush([role, &stream, held] {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(*held));
  });
}

}  // namespace http
