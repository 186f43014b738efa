#pragma once
// The HTTP connection over any Beast stream: the server uses it over TCP, its failure-injection
// test over an in-memory stream. Beast lives here (with websocket_stream.h and corked.h under
// it), in server.cpp and in that test only; nothing else may include this file.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/admission.h"
#include "platform/http/extract.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/websocket.h"
#include "platform/http/websocket_stream.h"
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

// Sec-WebSocket-Accept for a key.
std::string websocket_accept(std::string_view key);
// The path of a request target (origin or absolute form), without its query or fragment; "/"
// when an absolute-form target has none ("http://host?x"), and "" for a target in neither form,
// which the router refuses.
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

// One HTTP/1.1 connection: reads a request head, runs it through the router, reads the body
// when the endpoint takes one, writes the answer, and goes on (keep-alive), hands the stream
// over to a WebSocket (101) or ends. A refused request is answered through refuse_request(),
// and every way the connection ends goes through end().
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
      self->end();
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
      if (buffer_.size() == 0 || ec != net::error::not_found) return end();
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
    req_ = Request{};
    // A malformed or oversized request head.
    if (ec) return refuse_request(empty(400));
    const auto& h = head_->get();
    req_.method = std::string(h.method_string());
    req_.version = h.version();
    req_.target = std::string(h.target());
    req_.path = path_of(req_.target);
    req_.headers = raw_fields(raw_head_);
    // Where this body ends is not known for sure, so nothing after this head can be trusted
    // either.
    if (transfer_coding_refused(req_.headers)) return refuse_request(empty(400));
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
    if (length && *length > exchange_.body_limit()) return refuse_request(exchange_.reject(req_, body_too_large()));
    const std::string* expect = req_.headers.first("expect");
    if (has_body_ && expect && vel::ascii_iequals(*expect, "100-continue")) {
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(cont.data(), cont.size()),
                       [self = this->shared_from_this()](beast::error_code ec, size_t) {
                         if (ec) return self->end();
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
    // asynchronous read that needs no I/O still completes through the context's queue, a
    // round trip for nothing.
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
      return refuse_request(
          exchange_.reject(req_, ec == bhttp::error::body_limit ? body_too_large() : body_read_failed(ec.message())));
    }
    req_.body = std::move(body_->get().body());
    body_.reset();
    if (!exchange_.finish_blocks()) return write(exchange_.finish(req_));
    if (exchange_.admits(req_)) admit();
    // Until the answer is back, nothing on this thread touches the request or the exchange: the
    // connection only waits (its time limit may still close it, and the write then fails).
    runtime::spawn_blocking([self = this->shared_from_this(), executor = stream_.get_executor()]() mutable {
      Response answer = self->exchange_.finish(self->req_);
      net::post(executor, [self = std::move(self), answer = std::move(answer)]() mutable {
        self->write(std::move(answer));
      });
    });
  }

  // The connection has shown the peer's credentials: it leaves the list of unadmitted ones.
  void admit() {
    admitted_ = true;
    shared_->unlist(this);
  }

  void write(Response r) {
    if (r.admitted) admit();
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
      if (ec) return self->end();
      if (keep) return self->read_head();
      self->end(self->unread_body_);
    });
  }

  // The one way a request is refused: `r` answers it and the connection then ends, since
  // nothing the peer sent after the head can be read as its next request (it counts as an
  // unread body).
  void refuse_request(Response r) {
    keep_alive_ = false;
    unread_body_ = true;
    write(std::move(r));
  }

  // Past the bound on connections: 503 and the end, whatever the peer has sent or still sends.
  void busy() {
    req_ = Request{};
    refuse_request(empty(503));
  }

  // The one way the connection ends, as fail() in the Beast examples: a failed read or write,
  // the time limit, a refusal from outside and the last answer all come here. The stream
  // closes and the timer goes, and with them every operation that still holds the connection.
  // After an answer that left a body unread, the peer may still be sending it: closing at once
  // would reset the connection and could destroy our answer before the peer reads it, so the
  // sending half ends first and what arrives is swallowed for a while.
  void end(bool drain_first = false) {
    if (drain_first) {
      Ops::shutdown_send(stream_);
      Ops::expire_after(stream_, std::chrono::seconds(5));
      return drain();
    }
    Ops::close(stream_);
    timer_.cancel();
  }

  void drain() {
    stream_.async_read_some(net::buffer(scratch_), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->end();
      self->drain();
    });
  }

  // The request's time limit. The connection's one timer is armed once and moved on only when
  // it fires early: a timer set and cancelled per request (as a stream's own expiry does for
  // every read and write) costs two system calls and a cancelled completion to run, on every
  // request.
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
      if (std::chrono::steady_clock::now() >= self->deadline_) return self->end();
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
    // The request has been judged already, so the stream is not handed the head parsed above
    // (async_accept of a request): it would judge it again by stricter rules of its own (HTTP/1.1
    // only, a Host field, "upgrade" as a token of Connection, a key of at most 24 characters),
    // answer some of the upgrades taken here with a 400 of its own, and it takes no bytes read
    // past a parsed head. It gets a plain request it always accepts, followed by whatever the
    // peer sent after its head; the decorator above puts this answer's fields and the accept
    // for the peer's own key in its 101.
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
