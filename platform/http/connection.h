#pragma once
// The HTTP connection and the WebSocket end over any Beast stream: the server uses them over TCP,
// its failure-injection test over an in-memory stream. Beast lives here, in server.cpp and in
// that test only; nothing else may include this file.
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/http/corked.h"
#include "platform/http/extract.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/websocket.h"
#include "platform/runtime/runtime.h"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
namespace net = boost::asio;

// What a connection needs of its stream beyond reading and writing: time limits (where the
// stream has them), ending its sending half, and closing it.
template <class Stream>
struct StreamOps;

template <>
struct StreamOps<beast::tcp_stream> {
  static void expire_after(beast::tcp_stream& s, std::chrono::steady_clock::duration d) { s.expires_after(d); }
  static void shutdown_send(beast::tcp_stream& s) {
    beast::error_code ignored;
    s.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  }
  static void close(beast::tcp_stream& s) {
    beast::error_code ignored;
    s.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    s.socket().close(ignored);
  }
};

// A socket's completion handler marked as the continuation of the step that started it. A send
// usually completes at once (the kernel takes the frame), and Asio then runs its handler on the
// same worker once the current one returns, instead of waking an idle worker for it: a hand-over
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
  virtual void post_after(std::chrono::microseconds delay, std::function<void()> task) = 0;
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

  // Deferred rather than posted: from one of the socket's own handlers (or another worker's),
  // the task runs on that worker after it, with no other worker woken.
  void post(std::function<void()> task) override { net::defer(ws.get_executor(), std::move(task)); }

  void post_after(std::chrono::microseconds delay, std::function<void()> task) override {
    net::dispatch(ws.get_executor(), [self = self_ptr(), delay, task = std::move(task)]() mutable {
      self->send_timer_.expires_after(delay);
      self->send_timer_.async_wait([self, task = std::move(task)](beast::error_code) { task(); });
    });
  }

  bws::stream<Corked<Stream>> ws;
  beast::flat_buffer message;  // the message being read
  std::shared_ptr<void> slot;  // the connection's place among the server's, held for the socket's life

 private:
  std::shared_ptr<SocketImpl> self_ptr() { return std::static_pointer_cast<SocketImpl>(shared_from_this()); }

  net::steady_timer send_timer_{ws.get_executor()};  // post_after's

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

// Sec-WebSocket-Accept for a key.
std::string websocket_accept(std::string_view key);
// The path of a request target (origin or absolute form), without its query.
std::string path_of(std::string_view target);
// Header fields as sent: the value after the colon without its leading blanks, but with any
// trailing ones (the parser would drop those, and the token check must see them).
Fields raw_fields(std::string_view head);
// A head line that ends in a line feed alone (looked for from `from` on): refused at once
// rather than waited on for a blank line that may never come in the form looked for.
bool has_bare_line_feed(std::string_view head, size_t from = 0);
// A head line (the request line included) that begins with a blank: an obsolete folded line,
// which this server refuses rather than unfolds, so that the token check and the parser can
// never read a field two ways. `head` ends after its blank line.
bool has_folded_line(std::string_view head);
// Whether the request has a transfer-encoding other than exactly one chunked coding (all its
// fields taken together): a body that the parser and this server could read two ways, or
// cannot read at all.
bool transfer_coding_refused(const Fields& headers);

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

// One HTTP/1.1 connection: reads a request head, runs it through the router, reads the body
// when the endpoint takes one, writes the answer, and goes on (keep-alive), hands the stream
// over to a WebSocket (101) or ends. Every failure of the stream ends it through close().
template <class Stream>
class Connection : public Listed, public std::enable_shared_from_this<Connection<Stream>> {
  using Ops = StreamOps<Stream>;

 public:
  Connection(Stream stream, std::shared_ptr<Shared> shared)
      : stream_(std::move(stream)), timer_(stream_.get_executor()), shared_(std::move(shared)), router_(shared_->router) {}
  ~Connection() override { shared_->unlist(this); }

  void start() {
    slot_ = Shared::enter(shared_);
    if (slot_->place() == Place::refused) return busy();
    read_head();
  }

  std::shared_ptr<Listed> share() override { return this->weak_from_this().lock(); }

  void refuse() override {
    // The timer's executor is the stream's, and stays when the stream moves to a WebSocket.
    net::post(timer_.get_executor(), [self = this->shared_from_this()] {
      // Chosen while it had shown nothing, but its request may have been admitted since.
      if (self->admitted_ || self->upgraded_) return;
      self->close();
    });
  }

 private:

  void read_head() {
    // One time limit for the whole request, set anew for each request of a kept-alive connection.
    set_deadline(shared_->options.request_time_limit);
    head_.emplace();
    head_->header_limit(max_head_size);
    head_->body_limit(boost::none);  // each endpoint sets its own limit
    head_->eager(false);
    unread_body_ = false;
    read_head_bytes(0);
  }

  // Reads until the buffer holds a whole request head (up to the blank line).
  void read_head_bytes(size_t searched) {
    const std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    const size_t from = searched > 3 ? searched - 3 : 0;
    if (data.find("\r\n\r\n", from) != std::string_view::npos || has_bare_line_feed(data, from)) return on_head({});
    if (data.size() >= max_head_size) return on_head(net::error::not_found);
    // The buffer grows with the head, so that a connection that sends little holds little.
    const size_t room = std::min(max_head_size - data.size(), std::max<size_t>(4096, data.size()));
    stream_.async_read_some(buffer_.prepare(room),
                            [self = this->shared_from_this(), searched = data.size()](beast::error_code ec, size_t n) {
                              if (ec) return self->on_head(ec);
                              if (!self->shown_bytes_ && n > 0) {
                                self->shown_bytes_ = true;
                                self->shared_->list(self.get());
                              }
                              self->buffer_.commit(n);
                              self->read_head_bytes(searched);
                            });
  }

  void on_head(beast::error_code ec) {
    if (ec) {
      if (buffer_.size() == 0 || ec != net::error::not_found) {
        close();
        return;
      }
    } else {
      const std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      const size_t crlf = data.find("\r\n\r\n");
      const std::string_view head = data.substr(0, crlf == std::string_view::npos ? data.size() : crlf + 4);
      if (has_bare_line_feed(head) || has_folded_line(head)) ec = bhttp::error::bad_line_ending;
    }
    if (!ec) {
      const size_t used = head_->put(buffer_.data(), ec);
      if (!ec && !head_->is_header_done()) ec = bhttp::error::need_more;
      if (!ec) {
        const auto* data = static_cast<const char*>(buffer_.data().data());
        raw_head_.assign(data, used);
        buffer_.consume(used);
      }
    }
    if (ec) {
      // A malformed or oversized request head: answer it and end the connection.
      keep_alive_ = false;
      unread_body_ = true;
      req_ = Request{};
      write(empty(400));
      return;
    }
    const auto& h = head_->get();
    req_ = Request{};
    req_.method = std::string(h.method_string());
    req_.version = h.version();
    req_.target = std::string(h.target());
    req_.path = path_of(req_.target);
    req_.headers = raw_fields(raw_head_);
    if (transfer_coding_refused(req_.headers)) {
      // Where this body ends is not known for sure, so nothing after this head can be trusted
      // either.
      keep_alive_ = false;
      unread_body_ = true;
      write(empty(400));
      return;
    }
    keep_alive_ = head_->keep_alive() && slot_->place() == Place::held;
    if (slot_->place() == Place::extra && req_.headers.first("upgrade")) return busy();
    const auto length = head_->content_length();
    has_body_ = head_->chunked() || (length && *length > 0);

    exchange_ = router_->begin(req_);
    if (!exchange_.needs_body()) {
      unread_body_ = has_body_;
      write(exchange_.take_answer());
      return;
    }
    if (length && *length > exchange_.body_limit()) {
      unread_body_ = true;
      write(exchange_.reject(req_, body_too_large()));
      return;
    }
    const std::string* expect = req_.headers.first("expect");
    if (has_body_ && expect && iequals(*expect, "100-continue")) {
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(cont.data(), cont.size()),
                       [self = this->shared_from_this()](beast::error_code ec, size_t) {
                         if (ec) return self->close();
                         self->read_body();
                       });
      return;
    }
    read_body();
  }

  void read_body() {
    body_.emplace(std::move(*head_));
    body_->body_limit(exchange_.body_limit());
    // A body that came with its head (the usual small request) is parsed here and now: an
    // asynchronous read that needs no I/O still completes through the runtime, waking another
    // worker for nothing.
    beast::error_code ec;
    while (!body_->is_done() && buffer_.size() > 0) {
      const size_t used = body_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec || used == 0) break;
    }
    if (ec == bhttp::error::need_more) ec = {};
    if (ec || body_->is_done()) return on_body(ec);
    bhttp::async_read(stream_, buffer_, *body_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->on_body(ec);
    });
  }

  void on_body(beast::error_code ec) {
    if (ec) {
      unread_body_ = true;
      write(exchange_.reject(req_, ec == bhttp::error::body_limit ? body_too_large() : body_read_failed(ec.message())));
      return;
    }
    req_.body = std::move(body_->get().body());
    body_.reset();
    if (!exchange_.finish_blocks()) return write(exchange_.finish(req_));
    if (exchange_.admits(req_)) {
      admitted_ = true;
      shared_->unlist(this);
    }
    // Until the answer is back, nothing on this thread touches the request or the exchange: the
    // connection only waits (its time limit may still close it, and the write then fails).
    runtime::spawn_blocking([self = this->shared_from_this()]() mutable {
      Response answer = self->exchange_.finish(self->req_);
      auto executor = self->stream_.get_executor();
      net::post(executor, [self = std::move(self), answer = std::move(answer)]() mutable {
        self->write(std::move(answer));
      });
    });
  }

  void write(Response r) {
    if (r.admitted) {
      admitted_ = true;
      shared_->unlist(this);
    }
    if (r.status == 101 && r.on_upgrade) {
      shared_->unlist(this);
      upgrade(std::move(r));
      return;
    }
    // The connection's own answer object: one request at a time, so no allocation per answer.
    auto* res = &res_.emplace();
    res->result(r.status);
    res->version(req_.version == 10 ? 10 : 11);
    for (const auto& f : r.headers.list()) res->insert(f.name, f.value);
    if (r.status >= 200 && r.status != 204 && r.status != 304) {
      res->set(bhttp::field::content_length, std::to_string(r.body.size()));
    }
    if (req_.method != "HEAD") res->body() = std::move(r.body);
    const bool keep = keep_alive_ && !unread_body_;
    res->keep_alive(keep);
    bhttp::async_write(stream_, *res, [self = this->shared_from_this(), keep](beast::error_code ec, size_t) {
      if (ec) return self->close();
      if (keep) return self->read_head();
      if (self->unread_body_) return self->drain_and_close();
      self->close();
    });
  }

  // Past the bound on connections: 503 and the end, whatever the peer has sent or still sends.
  void busy() {
    keep_alive_ = false;
    unread_body_ = true;
    req_ = Request{};
    write(empty(503));
  }

  // The peer may still be sending a body we did not read: closing now would reset the
  // connection and could destroy our answer before the peer reads it. Stop sending, swallow
  // what arrives for a while, then close.
  void drain_and_close() {
    Ops::shutdown_send(stream_);
    Ops::expire_after(stream_, std::chrono::seconds(5));
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(scratch_), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void close() {
    Ops::close(stream_);
    timer_.cancel();
  }

  // The request's time limit. The connection's one timer is armed once and moved on only when
  // it fires early: a timer set and cancelled per request (as a stream's own expiry does for
  // every read and write) costs two system calls and a cancelled completion that wakes another
  // worker, on every request.
  void set_deadline(std::chrono::steady_clock::duration limit) {
    deadline_ = std::chrono::steady_clock::now() + limit;
    if (!timer_armed_) arm_timer();
  }

  void arm_timer() {
    timer_armed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      self->timer_armed_ = false;
      // Cancelled, or fired just before the connection became a WebSocket (the stream is gone).
      if (ec || self->upgraded_) return;
      if (std::chrono::steady_clock::now() >= self->deadline_) return self->close();
      self->arm_timer();
    });
  }

  void upgrade(Response r) {
    const std::string* key = req_.headers.first("sec-websocket-key");
    const std::string accept = websocket_accept(key ? *key : std::string());
    upgraded_ = true;
    timer_.cancel();  // the WebSocket keeps time limits of its own
    auto impl = std::make_shared<SocketImpl<Stream>>(std::move(stream_), shared_->options);
    impl->slot = slot_;
    auto fields = r.headers.list();
    impl->ws.set_option(bws::stream_base::decorator([fields, accept](bws::response_type& res) {
      for (const auto& f : fields) res.erase(f.name);
      for (const auto& f : fields) res.insert(f.name, f.value);
      res.set(bhttp::field::sec_websocket_accept, accept);
    }));
    // The request has been judged already; the stream gets a plain one to answer, followed by
    // whatever the peer sent after its request head.
    auto handshake = std::make_shared<std::string>(
        "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    *handshake += beast::buffers_to_string(buffer_.data());
    auto on_upgrade = std::move(r.on_upgrade);
    auto& ws = impl->ws;
    ws.async_accept(net::buffer(*handshake), [impl, handshake, on_upgrade = std::move(on_upgrade)](beast::error_code ec) {
      if (ec) return;
      on_upgrade(WebSocket(impl));
    });
  }

  Stream stream_;
  net::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_;
  bool timer_armed_ = false;
  bool upgraded_ = false;
  static constexpr size_t max_head_size = 64 * 1024;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Shared::Slot> slot_;
  bool shown_bytes_ = false;  // listed among the unadmitted from the first byte on
  bool admitted_ = false;
  beast::flat_buffer buffer_;
  std::string raw_head_;
  std::shared_ptr<const Router> router_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> head_;
  std::optional<bhttp::request_parser<bhttp::string_body>> body_;
  std::optional<bhttp::response<bhttp::string_body>> res_;
  Request req_;
  Exchange exchange_;
  bool keep_alive_ = true;
  bool has_body_ = false;
  bool unread_body_ = false;
  std::array<char, 16 * 1024> scratch_{};
};

}  // namespace http
