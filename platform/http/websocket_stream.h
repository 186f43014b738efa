#pragma once
// The server end of an accepted WebSocket over any Beast stream, as WebSocket (websocket.h)
// reaches it. Part of connection.h, which alone includes it: Beast lives there only.
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/http/corked.h"
#include "platform/http/server.h"
#include "platform/http/websocket.h"

namespace http {

namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace net = boost::asio;

// A socket's completion handler marked as the continuation of the step that started it. A send
// usually completes at once (the kernel takes the frame), and Asio then runs its handler on the
// same thread once the current one returns, instead of waking another thread for it: a hand-over
// per frame would cost two context switches.
template <class F>
struct Continuation {
  F f;
  template <class... Args>
  void operator()(Args&&... args) {
    f(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(Continuation*) { return true; }
};

template <class F>
Continuation<std::decay_t<F>> continuation(F&& f) {
  return {std::forward<F>(f)};
}

// The server end of an accepted WebSocket, as WebSocket (websocket.h) reaches it.
struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  virtual ~Impl() = default;
  virtual void read(std::function<void(Incoming)> done) = 0;
  virtual void send(Kind kind, std::string data, std::function<void(bool)> done) = 0;
  virtual void send_all(std::vector<Message> messages, std::function<void(bool)> done) = 0;
  virtual void post(std::function<void()> task) = 0;
};

template <class Stream>
class SocketImpl final : public WebSocket::Impl {
 public:
  SocketImpl(Stream stream, const ServeOptions& options) : ws(std::move(stream)) {
    ws.auto_fragment(false);
    ws.read_message_max(WebSocket::max_frame_size);
    auto limits = bws::stream_base::timeout::suggested(beast::role_type::server);
    limits.handshake_timeout = options.request_time_limit;
    limits.idle_timeout = options.socket_idle_limit;
    limits.keep_alive_pings = true;
    ws.set_option(limits);
  }

  void read(std::function<void(WebSocket::Incoming)> done) override {
    net::dispatch(ws.get_executor(), [self = self_ptr(), done = std::move(done)]() mutable {
      read_message(std::move(self), std::move(done));
    });
  }

  void send(WebSocket::Kind kind, std::string data, std::function<void(bool)> done) override {
    net::dispatch(ws.get_executor(), [self = self_ptr(), kind, data = std::make_shared<std::string>(std::move(data)),
                                      done = std::move(done)]() mutable {
      auto& ws = self->ws;
      if (kind == WebSocket::Kind::Close) {
        ws.async_close(bws::close_reason{},
                       continuation([self, done = std::move(done)](beast::error_code ec) { done(!ec); }));
        return;
      }
      ws.text(kind == WebSocket::Kind::Text);
      auto buffer = net::buffer(*data);
      ws.async_write(buffer, continuation([self, data, done = std::move(done)](beast::error_code ec, size_t) {
                       done(!ec);
                     }));
    });
  }

  void send_all(std::vector<WebSocket::Message> messages, std::function<void(bool)> done) override {
    net::dispatch(ws.get_executor(), [self = self_ptr(), messages = std::make_shared<std::vector<WebSocket::Message>>(
                                                             std::move(messages)),
                                      done = std::move(done)]() mutable {
      // Each message is framed by the stream as usual; the layer under it keeps the frames
      // until the last one, then writes them all at once.
      self->ws.next_layer().cork();
      write_held(std::move(self), std::move(messages), 0, std::move(done));
    });
  }

  // Deferred rather than posted: from one of the socket's own handlers, the task runs on its
  // thread after it, with no other thread woken.
  void post(std::function<void()> task) override { net::defer(ws.get_executor(), std::move(task)); }

  bws::stream<Corked<Stream>> ws;
  beast::flat_buffer message;  // the message being read
  std::shared_ptr<void> slot;  // the connection's place among the server's, held for the socket's life

 private:
  std::shared_ptr<SocketImpl> self_ptr() { return std::static_pointer_cast<SocketImpl>(shared_from_this()); }

  using Batch = std::shared_ptr<std::vector<WebSocket::Message>>;

  static void write_held(std::shared_ptr<SocketImpl> self, Batch messages, size_t next, std::function<void(bool)> done) {
    if (next == messages->size()) return uncork(std::move(self), true, std::move(done));
    auto& ws = self->ws;
    const auto& message = (*messages)[next];
    ws.text(message.kind == WebSocket::Kind::Text);
    ws.async_write(net::buffer(message.data),
                   continuation([self, messages, next, done = std::move(done)](beast::error_code ec, size_t) mutable {
                     if (ec) return uncork(std::move(self), false, std::move(done));
                     write_held(std::move(self), std::move(messages), next + 1, std::move(done));
                   }));
  }

  // Sends what is held; a frame that failed already fails the batch, but what the stream
  // itself wrote meanwhile still goes.
  static void uncork(std::shared_ptr<SocketImpl> self, bool ok, std::function<void(bool)> done) {
    auto& layer = self->ws.next_layer();
    layer.uncork([self = std::move(self), ok, done = std::move(done)](beast::error_code ec) { done(ok && !ec); });
  }

  static void read_message(std::shared_ptr<SocketImpl> self, std::function<void(WebSocket::Incoming)> done) {
    // The stream checks each frame header against this, so it bounds both the next frame and
    // what is left of the message.
    const size_t used = self->message.size();
    self->ws.read_message_max(used + std::min(WebSocket::max_frame_size, WebSocket::max_message_size - used));
    auto& ws = self->ws;
    auto& buffer = self->message;
    ws.async_read_some(buffer, 64 * 1024, [self = std::move(self), done = std::move(done)](beast::error_code ec, size_t) mutable {
      if (ec) {
        self->message.clear();
        done({WebSocket::Kind::Close, {}});
        return;
      }
      if (!self->ws.is_message_done()) {
        read_message(std::move(self), std::move(done));
        return;
      }
      WebSocket::Incoming in;
      in.kind = self->ws.got_text() ? WebSocket::Kind::Text : WebSocket::Kind::Binary;
      in.data = beast::buffers_to_string(self->message.data());
      self->message.clear();
      done(std::move(in));
    });
  }
};

}  // namespace http
