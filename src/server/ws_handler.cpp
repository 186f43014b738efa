#include "src/server/ws_handler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "platform/http/extract.h"
#include "platform/json/json.h"
#include "platform/runtime/runtime.h"
#include "src/server/auth.h"
#include "src/server/run_input.h"

namespace server {
namespace {

// Token in the subprotocol: the first value whole, not split at commas.
bool offers_token(const http::Request& req, const AppState& state) {
  return token_matches(http::visible_ascii_header(req, "sec-websocket-protocol"), state.token);
}

http::Response accept_with(const AppState& state, std::function<void(http::WebSocket)> run) {
  http::Response r = http::empty(101);
  r.headers.set("sec-websocket-protocol", state.token);
  // The socket's handler is a task of its own, after the connection that accepted it, on the
  // socket's own thread.
  r.on_upgrade = [run = std::move(run)](http::WebSocket socket) { socket.post([run, socket] { run(socket); }); };
  return r;
}

// Sends what a socket's queue holds, one message per frame, in order, until the queue closes or
// a send fails (what is still queued then goes with the queue).
//
// Each wake-up sends everything queued by then in one write to the network (up to a batch's
// worth), each message still a frame of its own. Terminal output comes in runs, and while a run
// is in full flow the loop does not sleep when the queue is empty but looks again shortly
// after: the terminal's reader then queues its frames without waking anyone (a wake-up per
// frame on the reader's path would set the terminal's pace), and the frames of that while
// leave together. Scattered output (echoes, prompts) is sent the moment it is queued.
class SendLoop : public std::enable_shared_from_this<SendLoop> {
 public:
  using Clock = std::chrono::steady_clock;
  // Output that keeps coming with gaps shorter than flow_gap is a run; a run in flow carried at
  // least flow_bytes; a run in flow is looked at again after look_again_after.
  static constexpr Clock::duration flow_gap = std::chrono::milliseconds(1);
  static constexpr size_t flow_bytes = 64 * 1024;
  static constexpr std::chrono::milliseconds look_again_after{1};
  // What one write takes at most: the rest waits for the next one, right after.
  static constexpr size_t batch_bytes = 1024 * 1024;

  SendLoop(http::WebSocket socket, WsReceiver rx, std::function<void()> ended)
      : socket_(std::move(socket)), rx_(std::move(rx)), ended_(std::move(ended)) {}

  void wait() {
    // The next frame arrives on the socket's own executor, so that sending it starts there and
    // then, rather than through another ring thread first.
    rx_.async_recv(
        [self = shared_from_this()](std::optional<WsMessage> message) {
          if (!message) return self->ended_();
          if (Clock::now() - self->drained_at_ > flow_gap) self->run_bytes_ = 0;
          self->send(self->with_queued(std::move(*message)));
        },
        [socket = socket_](std::function<void()> task) { socket.post(std::move(task)); });
  }

 private:
  // A close frame ends a batch: it goes on its own, after the batch.
  static bool ends_batch(const WsMessage& m) { return m.kind == WsMessage::Kind::Close; }

  // `first` and whatever else is queued now (taken in one go), up to a batch's worth.
  std::vector<WsMessage> with_queued(WsMessage first) {
    const size_t room = batch_bytes - std::min(batch_bytes, first.data.size());
    const bool ends = ends_batch(first);
    std::vector<WsMessage> messages;
    messages.push_back(std::move(first));
    if (!ends && room > 0)
      for (auto& message : rx_.try_recv_batch(room, ends_batch)) messages.push_back(std::move(message));
    return messages;
  }

  // A batch as the queue gave it: its messages in one write, then its close frame, if any.
  void send(std::vector<WsMessage> messages) {
    size_t bytes = 0;  // terminal output in the batch
    const bool close_next = ends_batch(messages.back());
    if (close_next) messages.pop_back();
    for (const auto& message : messages)
      if (message.kind == WsMessage::Kind::Binary) bytes += message.data.size();
    if (messages.empty()) return send_close();
    socket_.send_all(std::move(messages), [self = shared_from_this(), bytes, close_next](bool ok) {
      if (!ok) return self->failed();
      self->run_bytes_ += bytes;
      if (close_next) return self->send_close();
      self->next();
    });
  }

  void send_close() {
    socket_.send(http::WebSocket::Kind::Close, {}, [self = shared_from_this()](bool ok) {
      if (!ok) return self->failed();
      self->next();
    });
  }

  void failed() {
    rx_.close();
    ended_();
  }

  void next() {
    if (auto queued = rx_.try_recv_batch(batch_bytes, ends_batch); !queued.empty()) return send(std::move(queued));
    if (run_bytes_ < flow_bytes) return sleep();
    // Called on the socket's own thread, so the timer and the look stay on it. The look runs
    // even if the socket closes meanwhile (its next send then fails).
    runtime::run_after(look_again_after, [self = shared_from_this()] {
      if (auto queued = self->rx_.try_recv_batch(batch_bytes, ends_batch); !queued.empty())
        return self->send(std::move(queued));
      self->run_bytes_ = 0;  // the run is over
      self->sleep();
    });
  }

  void sleep() {
    drained_at_ = Clock::now();
    wait();
  }

  http::WebSocket socket_;
  WsReceiver rx_;
  std::function<void()> ended_;
  Clock::time_point drained_at_{};  // when the queue was last found empty
  size_t run_bytes_ = 0;            // terminal output sent in the current run
};

// Tells session sockets apart in the session table.
uint64_t next_session_socket() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

}  // namespace

std::string opened_message(const std::string& client_id, const AppState& state) {
  return json::write_compact(json::Value{
      {"key", "opened"},
      {"data", {{"clientId", client_id}, {"startTimestamp", format_rfc3339(state.started_at)}}},
  });
}

bool is_terminate(const std::string& text) {
  const auto value = json::parse(text);
  if (!value || !value->is_object()) return false;
  const auto it = value->find("key");
  return it != value->end() && it->is_string() && it->get_ref<const std::string&>() == "terminate";
}

http::Response main_ws(const http::Request& req, const AppState& state) {
  if (!offers_token(req, state)) return http::text(401, "Unauthorized");
  return accept_with(state, [st = state.clone()](http::WebSocket socket) { handle_main_socket(socket, st.clone()); });
}

http::Response session_ws(const std::string& session_id, const http::Request& req, const AppState& state) {
  if (!offers_token(req, state)) return http::text(401, "Unauthorized");
  // The socket joins its session here, before the 101 leaves: a client may start the command
  // the moment it sees the 101, and the run's first frames must find the socket's queue. They
  // wait in it until the send loop starts.
  auto attached = std::make_shared<SessionSocket>(state.sessions, session_id);
  if (!attached->attach()) return http::text(404, "Session not found");
  return accept_with(state, [attached](http::WebSocket socket) { handle_session_socket(socket, attached); });
}

void race_socket_tasks(std::function<void(std::function<void()>)> task_a,
                       std::function<void(std::function<void()>)> task_b, std::function<void()> first_ended) {
  struct Race {
    std::atomic<bool> over{false};
    std::function<void()> first_ended;
  };
  auto race = std::make_shared<Race>();
  race->first_ended = std::move(first_ended);
  auto ended = [race] {
    if (race->over.exchange(true)) return;
    auto f = std::move(race->first_ended);
    race->first_ended = nullptr;
    f();
  };
  task_a(ended);
  task_b(ended);
}

void send_task(http::WebSocket socket, WsReceiver rx, std::function<void()> ended) {
  std::make_shared<SendLoop>(std::move(socket), std::move(rx), std::move(ended))->wait();
}

void main_receive_task(http::WebSocket socket, App app, std::function<void()> ended) {
  socket.read([socket, app, ended](http::WebSocket::Incoming in) mutable {
    if (in.kind == http::WebSocket::Kind::Close) {
      ended();
      return;
    }
    if (in.kind == http::WebSocket::Kind::Text && is_terminate(in.data)) {
      app.exit(0);
      ended();
      return;
    }
    main_receive_task(std::move(socket), std::move(app), std::move(ended));
  });
}

void session_receive_task(http::WebSocket socket, std::shared_ptr<Sessions> sessions, std::string session_id,
                          std::function<void()> ended) {
  socket.read([socket, sessions, session_id = std::move(session_id), ended](http::WebSocket::Incoming in) mutable {
    if (in.kind == http::WebSocket::Kind::Close) {
      ended();
      return;
    }
    auto input = sessions->with([&](auto& table) -> std::shared_ptr<RunInput> {
      const auto it = table.find(session_id);
      return it == table.end() ? nullptr : it->second.input;
    });
    // Written outside the table's lock: the terminal takes what it can at once.
    if (input) input->send(std::move(in.data));
    auto read_on = [socket, sessions = std::move(sessions), session_id = std::move(session_id),
                    ended = std::move(ended)]() mutable {
      session_receive_task(std::move(socket), std::move(sessions), std::move(session_id), std::move(ended));
    };
    // While the terminal is behind, the socket is not read: the peer's sending then waits on TCP.
    if (!input || input->has_room_or([socket, read_on]() mutable { socket.post(std::move(read_on)); }))
      read_on();
  });
}

void handle_main_socket(http::WebSocket socket, AppState state) {
  const std::string client_id = new_uuid_v4();
  auto [tx, rx] = make_ws_channel();
  state.main_conns->with([&](auto& conns) { conns.insert_or_assign(client_id, MainConn{client_id, tx}); });
  runtime::write_line(runtime::Stream::out, "[ws] main connection registered: clientId=" + client_id);

  auto opened = opened_message(client_id, state);
  auto rx_shared = std::make_shared<WsReceiver>(std::move(rx));
  runtime::run_after(std::chrono::milliseconds(50), [socket, state, client_id, tx, rx_shared,
                                                      opened = std::move(opened)]() mutable {
    // Straight onto the socket, not through the queue, so that it is the socket's first frame;
    // whether it got out changes nothing below.
    socket.send(http::WebSocket::Kind::Text, std::move(opened),
                [socket, state, client_id, tx, rx_shared](bool) mutable {
                  auto app = state.app;
                  race_socket_tasks(
                      [socket, rx_shared](std::function<void()> ended) {
                        send_task(socket, std::move(*rx_shared), std::move(ended));
                      },
                      [socket, app](std::function<void()> ended) { main_receive_task(socket, app, std::move(ended)); },
                      [state, client_id, tx]() mutable {
                        state.main_conns->with([&](auto& conns) { conns.erase(client_id); });
                        tx = {};  // the handler's own sending end
                      });
                });
  });
}

void handle_session_socket(http::WebSocket socket, std::shared_ptr<SessionSocket> attached) {
  auto rx_shared = std::make_shared<WsReceiver>(attached->take_receiver());
  auto sessions = attached->sessions();
  auto session_id = attached->session_id();
  race_socket_tasks(
      [socket, rx_shared](std::function<void()> ended) {
        send_task(socket, std::move(*rx_shared), std::move(ended));
      },
      [socket, sessions, session_id](std::function<void()> ended) {
        session_receive_task(socket, sessions, session_id, std::move(ended));
      },
      [attached] { attached->detach(); });
}

SessionSocket::SessionSocket(std::shared_ptr<Sessions> sessions, std::string session_id)
    : sessions_(std::move(sessions)), session_id_(std::move(session_id)), me_(next_session_socket()) {}

SessionSocket::~SessionSocket() { detach(); }

bool SessionSocket::attach() {
  auto [tx, rx] = make_ws_channel();
  const bool found = sessions_->with([&](auto& table) {
    const auto it = table.find(session_id_);
    if (it == table.end()) return false;
    // A run held back by the socket this one replaces waits for this one from now on.
    if (it->second.ws_tx) it->second.ws_tx->stop_waits();
    it->second.ws_tx = std::move(tx);  // the table holds the only sending end
    it->second.ws_socket = me_;
    return true;
  });
  if (found) rx_ = std::move(rx);
  return found;
}

WsReceiver SessionSocket::take_receiver() { return std::move(*std::exchange(rx_, std::nullopt)); }

void SessionSocket::detach() {
  if (detached_.exchange(true)) return;
  // A newer socket of the session may have taken over meanwhile: it stays attached.
  sessions_->with([&](auto& table) {
    const auto it = table.find(session_id_);
    if (it == table.end() || it->second.ws_socket != me_) return;
    if (it->second.ws_tx) it->second.ws_tx->stop_waits();
    it->second.ws_tx.reset();
    it->second.ws_socket = 0;
  });
}

}  // namespace server
