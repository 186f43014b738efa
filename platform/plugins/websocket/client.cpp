// The only translation unit of the plug-ins that includes Beast.
#include "platform/plugins/websocket/client.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "platform/plugins/common/base64.h"
#include "platform/plugins/common/registry.h"
#include "platform/runtime/asio.h"

namespace plugins::websocket {
namespace {

namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
// A connection's context is one of the runtime's ring: one thread runs all of its steps, in order.
using Executor = net::io_context::executor_type;

// Covers name resolution to connection, TCP connect and the TLS handshake; handshake() turns the
// timer off before the WebSocket upgrade.
constexpr auto kConnectTimeout = std::chrono::seconds(30);

// One queued write together with the page's responder for it; `code` is used only by Close.
struct Outgoing {
  enum class Kind { kText, kBinary, kPing, kPong, kClose };
  Kind kind = Kind::kText;
  std::string data;
  uint16_t code = ws::close_code::normal;
  webview::Responder responder;
};

// Turns a page message into an Outgoing. Example: {"type":"Ping","data":"AQID"} gives a 3-byte
// ping; Binary, Ping or Pong with no data sends an empty payload.
vel::Result<Outgoing> read_message(const nlohmann::json& m) {
  if (!m.is_object() || !m.contains("type") || !m["type"].is_string())
    return vel::fail("invalid message: expected {\"type\": ..., \"data\": ...}");
  const std::string type = m["type"];
  const nlohmann::json data = m.value("data", nlohmann::json());
  Outgoing out;
  if (type == "Text") {
    if (!data.is_string()) return vel::fail("invalid message: the data of a Text message must be text");
    out.kind = Outgoing::Kind::kText;
    out.data = data.get<std::string>();
    return out;
  }
  if (type == "Binary" || type == "Ping" || type == "Pong") {
    std::optional<std::string> bytes = std::string();
    if (!data.is_null()) bytes = data.is_string() ? base64_decode(data.get<std::string>()) : std::nullopt;
    if (!bytes) return vel::fail(fmt::format("invalid message: the data of a {} message must be base64 text", type));
    out.kind = type == "Binary" ? Outgoing::Kind::kBinary : type == "Ping" ? Outgoing::Kind::kPing : Outgoing::Kind::kPong;
    // Control frames carry at most 125 bytes of payload in the WebSocket protocol.
    if (out.kind != Outgoing::Kind::kBinary && bytes->size() > 125)
      return vel::fail(fmt::format("invalid message: a {} payload holds at most 125 bytes", type));
    out.data = std::move(*bytes);
    return out;
  }
  if (type == "Close") {
    out.kind = Outgoing::Kind::kClose;
    if (data.is_object()) {
      // A missing code counts as 1000; a Close with null data sends the default normal code and no
      // reason.
      const auto code = data.value("code", nlohmann::json(1000));
      if (!code.is_number_integer() || code.get<int64_t>() < 1000 || code.get<int64_t>() > 4999)
        return vel::fail("invalid message: a close code lies between 1000 and 4999");
      out.code = static_cast<uint16_t>(code.get<int64_t>());
      const auto reason = data.value("reason", nlohmann::json(""));
      if (!reason.is_string()) return vel::fail("invalid message: a close reason must be text");
      out.data = reason.get<std::string>();
      // 123 bytes, because a close payload also holds the two-byte code within the 125-byte
      // control-frame limit.
      if (out.data.size() > 123) return vel::fail("invalid message: a close reason holds at most 123 bytes");
    } else if (!data.is_null()) {
      return vel::fail("invalid message: the data of a Close message is {\"code\", \"reason\"}");
    }
    return out;
  }
  return vel::fail(fmt::format("invalid message: unknown type {:?}", type));
}

nlohmann::json close_event(uint16_t code, std::string reason) {
  return {{"type", "Close"}, {"data", {{"code", code}, {"reason", std::move(reason)}}}};
}

// Lets the registry hold plain and TLS connections alike.
class ConnectionBase : public std::enable_shared_from_this<ConnectionBase> {
 public:
  virtual ~ConnectionBase() = default;
  virtual void start(webview::Responder opened) = 0;
  virtual void submit(Outgoing message) = 0;
  virtual void abort() = 0;
  // The page that made the connection has gone: close it as a browser does (1001), or drop it
  // when it is not open yet.
  virtual void leave() = 0;
};

// Every member is touched only on the executor of ws_: each public method posts its work there, so
// no locks are needed.
template <class Stream>
class Connection final : public ConnectionBase {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  Connection(Executor executor, ssl::context* tls, uint64_t id, ConnectConfig config, Sink sink,
             std::function<void()> ended)
      : resolver_(executor), ws_(make_stream(executor, tls)), id_(id), config_(std::move(config)),
        sink_(std::move(sink)), ended_(std::move(ended)) {}

  void start(webview::Responder opened) override {
    // Stored before posting, so the responder is in place before any step on the executor can
    // answer it.
    opened_ = std::move(opened);
    net::post(ws_.get_executor(), [self = shared()] {
      self->resolver_.async_resolve(self->config_.host, std::to_string(self->config_.port),
                                    [self](beast::error_code ec, tcp::resolver::results_type results) {
                                      self->on_resolve(ec, std::move(results));
                                    });
    });
  }

  void submit(Outgoing message) override {
    net::post(ws_.get_executor(), [self = shared(), m = std::make_shared<Outgoing>(std::move(message))]() mutable {
      // A queued Close sets close_sent_, so every send after it is rejected at once.
      if (self->finished_ || self->close_sent_) {
        m->responder.reject(fmt::format("connection {} is closed", self->id_));
        return;
      }
      if (m->kind == Outgoing::Kind::kClose) self->close_sent_ = true;
      self->queue_.push_back(std::move(*m));
      // Only the first queued message starts a write; later ones are sent by on_written one by
      // one, because one stream allows only one write in flight.
      if (self->queue_.size() == 1) self->write_next();
    });
  }

  void abort() override {
    net::post(ws_.get_executor(), [self = shared()] { self->drop(); });
  }

  void leave() override {
    net::post(ws_.get_executor(), [self = shared()] {
      // Before the handshake has finished there is nothing to close politely, so the attempt is
      // dropped.
      if (!self->open_) return self->drop();
      if (self->finished_ || self->close_sent_) return;
      self->close_sent_ = true;
      Outgoing close;
      close.kind = Outgoing::Kind::kClose;
      // 1001, the code a browser sends when its page goes away.
      close.code = ws::close_code::going_away;
      self->queue_.push_back(std::move(close));
      if (self->queue_.size() == 1) self->write_next();
    });
  }

 private:
  static ws::stream<Stream> make_stream(Executor executor, ssl::context* tls) {
    if constexpr (kTls) return ws::stream<Stream>(executor, *tls);
    else return ws::stream<Stream>(executor);
  }
  std::shared_ptr<Connection> shared() { return std::static_pointer_cast<Connection>(shared_from_this()); }

  void drop() {
    // aborted_ decides the wording of the failure; closing the socket makes pending operations
    // complete with an error.
    aborted_ = true;
    resolver_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void fail_open(const std::string& why) {
    // Answers the open request at most once and unregisters the connection through ended_.
    if (finished_) return;
    finished_ = true;
    ended_();
    opened_.reject(fmt::format("failed to connect to {}: {}", config_.url, aborted_ ? "the connection was cancelled" : why));
  }

  void on_resolve(beast::error_code ec, tcp::resolver::results_type results) {
    if (ec) return fail_open(ec.message());
    // A resolve that succeeded after drop() still fails, with the cancelled text.
    if (aborted_) return fail_open("");
    beast::get_lowest_layer(ws_).expires_after(kConnectTimeout);
    beast::get_lowest_layer(ws_).async_connect(
        results, [self = shared()](beast::error_code ec, const tcp::endpoint&) { self->on_connect(ec); });
  }

  void on_connect(beast::error_code ec) {
    if (ec) return fail_open(ec.message());
    if constexpr (kTls) {
      auto& tls = ws_.next_layer();
      // Sends the host name in the TLS handshake, which servers hosting many names need in order
      // to pick a certificate.
      if (!SSL_set_tlsext_host_name(tls.native_handle(), config_.host.c_str()))
        return fail_open("could not set the TLS server name");
      // The peer's certificate must match the configured host as well as verify against the
      // trusted roots.
      tls.set_verify_callback(ssl::host_name_verification(config_.host));
      tls.async_handshake(ssl::stream_base::client, [self = shared()](beast::error_code ec) {
        if (ec) return self->fail_open(ec.message());
        self->handshake();
      });
    } else {
      handshake();
    }
  }

  void handshake() {
    // The stream's own timer is switched off so the WebSocket timeouts set on the next line take
    // over.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(ws::stream_base::timeout::suggested(beast::role_type::client));
    // An incoming message larger than this fails the read and ends the connection.
    ws_.read_message_max(config_.max_message_size);
    ws_.set_option(ws::stream_base::decorator([headers = config_.headers, protocols = config_.protocols](ws::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
      if (!protocols.empty()) {
        std::string list;
        // Offered subprotocols are joined with ", ", e.g. "chat, json".
        for (const auto& p : protocols) list += (list.empty() ? "" : ", ") + p;
        req.set(beast::http::field::sec_websocket_protocol, list);
      }
    }));
    ws_.async_handshake(response_, config_.host_header, config_.target,
                        [self = shared()](beast::error_code ec) { self->on_handshake(ec); });
  }

  void on_handshake(beast::error_code ec) {
    if (ec == ws::error::upgrade_declined)
      return fail_open(fmt::format("HTTP error: {} {}", response_.result_int(), std::string(response_.reason())));
    if (ec) return fail_open(ec.message());
    // The server may only choose one of the subprotocols offered (and none when none was).
    const std::string chosen(response_[beast::http::field::sec_websocket_protocol]);
    // No answered protocol is accepted even when some were offered; an answered one must be among
    // those offered.
    if (!chosen.empty() && std::find(config_.protocols.begin(), config_.protocols.end(), chosen) == config_.protocols.end()) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return fail_open(fmt::format("the server chose the subprotocol {:?}, which was not offered", chosen));
    }
    // Captures a raw pointer; finish() clears the callback.
    ws_.control_callback([this](ws::frame_type kind, beast::string_view payload) {
      if (kind == ws::frame_type::close) return;  // the read loop reports the close
      sink_({{"type", kind == ws::frame_type::ping ? "Ping" : "Pong"},
             {"data", base64_encode(std::string_view(payload.data(), payload.size()))}});
    });
    // Marked open before resolving, so a leave() posted from now on closes with 1001 instead of
    // dropping.
    open_ = true;
    opened_.resolve(id_);
    read();
  }

  void read() {
    ws_.async_read(buffer_, [self = shared()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    // While our close handshake runs, the pending read completes as aborted. Whichever of the read
    // and the close completes second calls finish.
    if (ec == net::error::operation_aborted && close_sent_ && !aborted_) {
      // Our close handshake took over the reading; it reports the end once the peer answered.
      if (close_done_) return finish(ws::error::closed);
      read_ended_ = true;
      return;
    }
    if (ec) return finish(ec);
    const auto data = buffer_.cdata();
    std::string bytes(static_cast<const char*>(data.data()), data.size());
    // The whole buffer is consumed, so each message starts from an empty buffer.
    buffer_.consume(buffer_.size());
    // Text is passed on as text; binary data is sent to the page as base64.
    if (ws_.got_text()) sink_({{"type", "Text"}, {"data", std::move(bytes)}});
    else sink_({{"type", "Binary"}, {"data", base64_encode(bytes)}});
    read();
  }

  // The read loop has ended: report the close once and forget the connection.
  void finish(beast::error_code ec) {
    if (finished_) return;
    finished_ = true;
    if (ec == ws::error::closed) {
      const auto& reason = ws_.reason();
      // A close frame with no code is reported as 1005.
      sink_(close_event(reason.code == ws::close_code::none ? uint16_t(ws::close_code::no_status) : reason.code,
                        std::string(reason.reason.data(), reason.reason.size())));
    } else {
      // A connection that ended without a close handshake is reported as 1006, with the error text
      // or "the connection was dropped".
      sink_(close_event(ws::close_code::abnormal, aborted_ ? "the connection was dropped" : ec.message()));
    }
    ws_.control_callback();
    for (auto& m : queue_) m.responder.reject(fmt::format("connection {} is closed", id_));
    // An element still being written stays at the front, because the write's buffer points into
    // its data and on_written pops it.
    if (!queue_.empty()) queue_.erase(queue_.begin() + (writing_ ? 1 : 0), queue_.end());
    ended_();
  }

  void write_next() {
    // Each element stays queued until on_written, which keeps the bytes passed to net::buffer
    // alive for the whole write.
    if (queue_.empty()) return;
    writing_ = true;
    Outgoing& m = queue_.front();
    auto done = [self = shared()](beast::error_code ec, size_t = 0) { self->on_written(ec); };
    switch (m.kind) {
      case Outgoing::Kind::kText:
        // Sets the frame type for this write; Text and Binary can alternate in one queue.
        ws_.text(true);
        ws_.async_write(net::buffer(m.data), done);
        break;
      case Outgoing::Kind::kBinary:
        ws_.binary(true);
        ws_.async_write(net::buffer(m.data), done);
        break;
      case Outgoing::Kind::kPing:
        ws_.async_ping(ws::ping_data(m.data.data(), m.data.size()), done);
        break;
      case Outgoing::Kind::kPong:
        ws_.async_pong(ws::ping_data(m.data.data(), m.data.size()), done);
        break;
      case Outgoing::Kind::kClose: {
        ws::close_reason reason;
        reason.code = m.code;
        reason.reason.assign(m.data.data(), m.data.size());
        ws_.async_close(reason, done);
        break;
      }
    }
  }

  void on_written(beast::error_code ec) {
    writing_ = false;
    if (queue_.empty()) return;  // rejected by finish() while it was being written
    Outgoing m = std::move(queue_.front());
    queue_.pop_front();
    // A finished close handshake ends the connection here when the read loop already stopped for
    // it; otherwise on_read calls finish later.
    if (m.kind == Outgoing::Kind::kClose) {
      close_done_ = true;
      if (read_ended_) finish(ec ? ec : beast::error_code(ws::error::closed));
    }
    if (ec) m.responder.reject(fmt::format("failed to send on connection {}: {}", id_, ec.message()));
    else m.responder.resolve(nullptr);
    // Once finished, the remaining queue can no longer be sent, so its messages are rejected
    // instead of written.
    if (finished_) {
      for (auto& rest : queue_) rest.responder.reject(fmt::format("connection {} is closed", id_));
      queue_.clear();
      return;
    }
    write_next();
  }

  tcp::resolver resolver_;
  ws::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  ws::response_type response_;
  // The id the registry gave the connection, reported to the page and used in error texts.
  const uint64_t id_;
  ConnectConfig config_;
  Sink sink_;
  std::function<void()> ended_;
  webview::Responder opened_;
  std::deque<Outgoing> queue_;
  bool writing_ = false;
  bool close_sent_ = false;
  bool close_done_ = false;  // our close handshake has completed
  bool read_ended_ = false;  // the read loop stopped for our close handshake
  bool finished_ = false;
  bool aborted_ = false;
  bool open_ = false;  // the handshake is done
};

}  // namespace

struct Client::Impl {
  Registry<ConnectionBase> connections;

  // The system's trusted certificates are read when the first secure connection is made, not
  // when the application starts: reading them takes tens of milliseconds.
  ssl::context& tls() {
    // If reading the certificates throws, call_once does not count the call as done, so the next
    // secure connection tries again; connect turns the exception into a rejection.
    std::call_once(tls_once_, [this] {
      tls_.emplace(ssl::context::tls_client);
      tls_->set_default_verify_paths();
      tls_->set_verify_mode(ssl::verify_peer);
    });
    return *tls_;
  }

 private:
  std::once_flag tls_once_;
  std::optional<ssl::context> tls_;
};

Client::Client() : impl_(std::make_shared<Impl>()) {}

// Destroying the client aborts every connection still registered.
Client::~Client() { shutdown(); }

void Client::connect(ConnectConfig config, Sink sink, webview::Responder responder, uint64_t document) {
  ssl::context* tls = nullptr;
  if (config.tls) {
    try {
      tls = &impl_->tls();
    } catch (const std::exception& e) {
      return responder.reject(fmt::format("failed to connect to {}: {}", config.url, e.what()));
    }
  }
  std::shared_ptr<ConnectionBase> connection;
  impl_->connections.add([&](uint64_t id, bool closed) -> std::shared_ptr<ConnectionBase> {
    if (closed) return nullptr;
    // Each connection is placed on the next of the runtime's contexts.
    auto executor = runtime::next_context().get_executor();
    // Holds the client state weakly, so a connection that outlives the client neither keeps it
    // alive nor touches it.
    auto ended = [weak = std::weak_ptr<Impl>(impl_), id] {
      if (auto impl = weak.lock()) impl->connections.erase(id);
    };
    if (config.tls)
      connection = std::make_shared<Connection<ssl::stream<beast::tcp_stream>>>(executor, tls, id, std::move(config),
                                                                               std::move(sink), std::move(ended));
    else
      connection = std::make_shared<Connection<beast::tcp_stream>>(executor, nullptr, id, std::move(config),
                                                                   std::move(sink), std::move(ended));
    return connection;
  }, document);
  // The registry is closed, and no connection was made.
  if (!connection) return responder.reject(fmt::format("failed to connect to {}: the application is exiting", config.url));
  // Started only after it is registered, so ended_ always has an entry to erase.
  connection->start(std::move(responder));
}

void Client::send(uint64_t id, const nlohmann::json& message, webview::Responder responder, uint64_t document) {
  // The message is checked before the lookup, so a malformed message is rejected even on a closed
  // connection.
  auto outgoing = read_message(message);
  if (!outgoing) return responder.reject(outgoing.error().message);
  // Looked up with the caller's document as well as the id.
  auto connection = impl_->connections.find(id, document);
  if (!connection) return responder.reject(fmt::format("connection {} is closed", id));
  outgoing->responder = std::move(responder);
  connection->submit(std::move(*outgoing));
}

void Client::end_document(uint64_t document) {
  // Connections of the departing page close with 1001, or are dropped when not yet open.
  for (auto& c : impl_->connections.take_document(document)) c->leave();
}

void Client::shutdown() {
  // At exit, every connection is dropped without a close handshake.
  for (auto& c : impl_->connections.close()) c->abort();
}

size_t Client::size() const { return impl_->connections.size(); }

}  // namespace plugins::websocket
