// The one translation unit that speaks Beast: listener, HTTP/1.1 connections, WebSocket streams.
#include "platform/http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/http/extract.h"
#include "platform/runtime/asio.h"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// ---------------------------------------------------------------------------------------------
// Listener

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

vel::Result<Listener> bind_first(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    if (rc == EAI_SYSTEM) return vel::fail(vel::os_error_text(errno));
    return vel::fail(std::string("failed to lookup address information: ") + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  std::optional<vel::Error> last;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    Listener sock(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int fd = sock.release();
    if (fd < 0) {
      last = vel::Error{vel::os_error_text(errno)};
      continue;
    }
    sock = Listener(fd);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      last = vel::Error{vel::os_error_text(errno)};
      continue;
    }
    return sock;
  }
  if (last) return std::unexpected(*last);
  return vel::fail("could not resolve to any address");
}

// ---------------------------------------------------------------------------------------------
// WebSocket

struct WebSocket::Impl {
  Impl(beast::tcp_stream stream, const ServeOptions& options) : ws(std::move(stream)) {
    ws.auto_fragment(false);
    ws.read_message_max(max_frame_size);
    auto limits = bws::stream_base::timeout::suggested(beast::role_type::server);
    limits.handshake_timeout = options.request_time_limit;
    limits.idle_timeout = options.socket_idle_limit;
    limits.keep_alive_pings = true;
    ws.set_option(limits);
  }
  bws::stream<beast::tcp_stream> ws;
  beast::flat_buffer message;  // the message being read
};

namespace {

void read_message(std::shared_ptr<WebSocket::Impl> impl, std::function<void(WebSocket::Incoming)> done) {
  // The stream checks each frame header against this, so it bounds both the next frame and
  // what is left of the message.
  const size_t used = impl->message.size();
  impl->ws.read_message_max(used + std::min(WebSocket::max_frame_size, WebSocket::max_message_size - used));
  auto& ws = impl->ws;
  auto& buffer = impl->message;
  ws.async_read_some(buffer, 64 * 1024,
                     [impl = std::move(impl), done = std::move(done)](beast::error_code ec, size_t) mutable {
                       if (ec) {
                         impl->message.clear();
                         done({WebSocket::Kind::Close, {}});
                         return;
                       }
                       if (!impl->ws.is_message_done()) {
                         read_message(std::move(impl), std::move(done));
                         return;
                       }
                       WebSocket::Incoming in;
                       in.kind = impl->ws.got_text() ? WebSocket::Kind::Text : WebSocket::Kind::Binary;
                       in.data = beast::buffers_to_string(impl->message.data());
                       impl->message.clear();
                       done(std::move(in));
                     });
}

}  // namespace

void WebSocket::read(std::function<void(Incoming)> done) const {
  auto impl = impl_;
  auto executor = impl->ws.get_executor();
  net::dispatch(executor, [impl = std::move(impl), done = std::move(done)]() mutable {
    read_message(std::move(impl), std::move(done));
  });
}

namespace {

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

}  // namespace

void WebSocket::send(Kind kind, std::string data, std::function<void(bool)> done) const {
  auto impl = impl_;
  auto executor = impl->ws.get_executor();
  net::dispatch(executor, [impl = std::move(impl), kind, data = std::make_shared<std::string>(std::move(data)),
                           done = std::move(done)]() mutable {
    auto& ws = impl->ws;
    if (kind == Kind::Close) {
      ws.async_close(bws::close_reason{},
                     continuation([impl, done = std::move(done)](beast::error_code ec) { done(!ec); }));
      return;
    }
    ws.text(kind == Kind::Text);
    auto buffer = net::buffer(*data);
    ws.async_write(buffer, continuation([impl, data, done = std::move(done)](beast::error_code ec, size_t) {
                     done(!ec);
                   }));
  });
}

// Deferred rather than posted: from one of the socket's own handlers (or another worker's), the
// task runs on that worker after it, with no other worker woken.
void WebSocket::post(std::function<void()> task) const { net::defer(impl_->ws.get_executor(), std::move(task)); }

// ---------------------------------------------------------------------------------------------
// HTTP connection

namespace {

std::string websocket_accept(std::string_view key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input += guid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string path_of(std::string_view target) {
  // absolute-form: drop scheme and authority
  if (const size_t scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    const size_t path = target.find('/', scheme + 3);
    target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
  }
  return std::string(target.substr(0, target.find('?')));
}

// Header fields as sent: the value after the colon without its leading blanks, but with any
// trailing ones (the parser would drop those, and the token check must see them).
Fields raw_fields(std::string_view head) {
  Fields fields;
  size_t eol = head.find("\r\n");  // past the request line
  while (eol != std::string_view::npos) {
    const size_t start = eol + 2;
    eol = head.find("\r\n", start);
    if (eol == std::string_view::npos || eol == start) break;
    const std::string_view line = head.substr(start, eol - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    fields.append(line.substr(0, colon), std::string(value));
  }
  return fields;
}

bool is_one_connection_error(const beast::error_code& ec) {
  return ec == net::error::connection_aborted || ec == net::error::connection_reset ||
         ec == net::error::connection_refused;
}

// A head line that ends in a line feed alone (looked for from `from` on): refused at once
// rather than waited on for a blank line that may never come in the form looked for.
bool has_bare_line_feed(std::string_view head, size_t from = 0) {
  for (size_t at = head.find('\n', from); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    if (at == 0 || head[at - 1] != '\r') return true;
  }
  return false;
}

// The codings of every transfer-encoding field, in order, and whether there was any.
// A body's length is known only when the last coding is chunked.
bool transfer_coding_unreadable(const Fields& headers) {
  bool present = false;
  std::string_view last;
  for (const auto& f : headers.list()) {
    if (!iequals(f.name, "transfer-encoding")) continue;
    present = true;
    std::string_view rest(f.value);
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) last = coding;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return present && !iequals(last, "chunked");
}

class Connection;

// What every connection of one listener shares: the routes, the limits and the connections
// not yet admitted, oldest first.
struct Shared {
  Shared(std::shared_ptr<const Router> r, ServeOptions o) : router(std::move(r)), options(o) {}

  // Lists a new connection; when that passes the bound, the oldest listed one is refused.
  void list(Connection* c);
  // Takes a connection off the list (admitted, upgraded or gone); nothing when it is not on it.
  void unlist(Connection* c);

  std::shared_ptr<const Router> router;
  ServeOptions options;
  std::mutex lock;
  std::list<Connection*> unadmitted;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket)), timer_(stream_.get_executor()), shared_(std::move(shared)), router_(shared_->router) {}
  ~Connection() { shared_->unlist(this); }

  void start() {
    shared_->list(this);
    read_head();
  }

  // Ends the connection from outside: runs on its own executor.
  void refuse() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  friend struct Shared;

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
    stream_.async_read_some(buffer_.prepare(max_head_size - data.size()),
                            [self = shared_from_this(), searched = data.size()](beast::error_code ec, size_t n) {
                              if (ec) return self->on_head(ec);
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
      if (has_bare_line_feed(data.substr(0, crlf == std::string_view::npos ? data.size() : crlf + 4)))
        ec = bhttp::error::bad_line_ending;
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
    if (transfer_coding_unreadable(req_.headers)) {
      // Where this body ends cannot be known, so nothing after this head can be trusted either.
      keep_alive_ = false;
      unread_body_ = true;
      write(empty(400));
      return;
    }
    keep_alive_ = head_->keep_alive();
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
                       [self = shared_from_this()](beast::error_code ec, size_t) {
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
    bhttp::async_read(stream_, buffer_, *body_, [self = shared_from_this()](beast::error_code ec, size_t) {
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
    write(exchange_.finish(req_));
  }

  void write(Response r) {
    if (r.admitted) shared_->unlist(this);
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
    bhttp::async_write(stream_, *res, [self = shared_from_this(), keep](beast::error_code ec, size_t) {
      if (ec) return self->close();
      if (keep) return self->read_head();
      if (self->unread_body_) return self->drain_and_close();
      self->close();
    });
  }

  // The peer may still be sending a body we did not read: closing now would reset the
  // connection and could destroy our answer before the peer reads it. Stop sending, swallow
  // what arrives for a while, then close.
  void drain_and_close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(5));
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    timer_.cancel();
  }

  // The request's time limit. The connection's one timer is armed once and moved on only when
  // it fires early: a timer set and cancelled per request (as the stream's own expiry does for
  // every read and write) costs two system calls and a cancelled completion that wakes another
  // worker, on every request.
  void set_deadline(std::chrono::steady_clock::duration limit) {
    deadline_ = std::chrono::steady_clock::now() + limit;
    if (!timer_armed_) arm_timer();
  }

  void arm_timer() {
    timer_armed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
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
    auto impl = std::make_shared<WebSocket::Impl>(std::move(stream_), shared_->options);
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

  beast::tcp_stream stream_;
  net::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_;
  bool timer_armed_ = false;
  bool upgraded_ = false;
  static constexpr size_t max_head_size = 64 * 1024;

  std::shared_ptr<Shared> shared_;
  std::optional<std::list<Connection*>::iterator> listed_;  // guarded by shared_->lock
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

void Shared::list(Connection* c) {
  std::shared_ptr<Connection> oldest;
  {
    std::lock_guard guard(lock);
    c->listed_ = unadmitted.insert(unadmitted.end(), c);
    if (unadmitted.size() <= std::max<size_t>(options.max_unadmitted, 1)) return;
    Connection* first = unadmitted.front();
    unadmitted.pop_front();
    first->listed_.reset();
    // A connection whose last owner is gone is being destroyed already.
    oldest = first->weak_from_this().lock();
  }
  if (oldest) oldest->refuse();
}

void Shared::unlist(Connection* c) {
  std::lock_guard guard(lock);
  if (!c->listed_) return;
  unadmitted.erase(*c->listed_);
  c->listed_.reset();
}

class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(tcp::acceptor acceptor, std::shared_ptr<Shared> shared)
      : acceptor_(std::move(acceptor)), shared_(std::move(shared)), retry_(runtime::io_context()) {}

  void accept() {
    acceptor_.async_accept(net::make_strand(runtime::io_context()),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                             if (!ec) {
                               beast::error_code ignored;
                               socket.set_option(tcp::no_delay(true), ignored);
                               std::make_shared<Connection>(std::move(socket), self->shared_)->start();
                               self->accept();
                             } else if (is_one_connection_error(ec)) {
                               self->accept();
                             } else {
                               self->retry_.expires_after(std::chrono::seconds(1));
                               self->retry_.async_wait([self](beast::error_code) { self->accept(); });
                             }
                           });
  }

 private:
  tcp::acceptor acceptor_;
  std::shared_ptr<Shared> shared_;
  net::steady_timer retry_;
};

}  // namespace

vel::Status serve(Listener listener, std::shared_ptr<const Router> router, ServeOptions options) {
  const int fd = listener.release();
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return vel::fail_errno(err);
  }
  tcp::acceptor acceptor(runtime::io_context());
  beast::error_code ec;
  acceptor.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return vel::fail(ec.message());
  }
  std::make_shared<Acceptor>(std::move(acceptor), std::make_shared<Shared>(std::move(router), options))->accept();
  return vel::ok();
}

}  // namespace http
