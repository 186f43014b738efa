#pragma once
// The main socket (control channel of one dashboard) and the session sockets (one terminal
// session each).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/message.h"
#include "platform/http/websocket.h"
#include "src/server/state.h"

namespace server {

// GET /ws and GET /ws/session/{session_id}, after the upgrade test: the token in the first
// sec-websocket-protocol value, then (session) the session's existence; 101 on success.
http::Response main_ws(const http::Request& req, const AppState& state);
http::Response session_ws(const std::string& session_id, const http::Request& req, const AppState& state);

// Run one socket for its life.
void handle_main_socket(http::WebSocket socket, AppState state);
class SessionSocket;
void handle_session_socket(http::WebSocket socket, std::shared_ptr<SessionSocket> attached);

// The send task of both kinds of socket: writes the queue to the socket until the queue closes
// or a send fails, then calls `ended`.
void send_task(http::WebSocket socket, WsReceiver rx, std::function<void()> ended);
// Read until close, end of stream or error; "terminate" makes the application exit with 0.
void main_receive_task(http::WebSocket socket, App app, std::function<void()> ended);
// Read keystrokes (text or binary payloads) into the session's input queue, if it has one.
void session_receive_task(http::WebSocket socket, std::shared_ptr<Sessions> sessions, std::string session_id,
                          std::function<void()> ended);

// A session socket's place in its session: its queue's sending end, in the session's table from
// before the 101 (attach) until the socket ends or its upgrade fails (detach, or the destructor).
// A newer socket of the same session replaces it; detaching then leaves the newer one in place.
class SessionSocket {
 public:
  SessionSocket(std::shared_ptr<Sessions> sessions, std::string session_id);
  ~SessionSocket();
  SessionSocket(const SessionSocket&) = delete;
  SessionSocket& operator=(const SessionSocket&) = delete;

  // False when the session does not exist.
  bool attach();
  // The queue's receiving end, once, after a successful attach.
  WsReceiver take_receiver();
  void detach();

  const std::shared_ptr<Sessions>& sessions() const { return sessions_; }
  const std::string& session_id() const { return session_id_; }

 private:
  std::shared_ptr<Sessions> sessions_;
  std::string session_id_;
  uint64_t me_;  // which socket of the session this is; no other socket of the server has it
  std::optional<WsReceiver> rx_;
  std::atomic<bool> detached_{false};
};

// Starts both tasks; `first_ended` runs once, when the first of them has ended. The other one
// goes on by itself.
void race_socket_tasks(std::function<void(std::function<void()>)> task_a,
                       std::function<void(std::function<void()>)> task_b, std::function<void()> first_ended);

// The "opened" message of a main socket.
std::string opened_message(const std::string& client_id, const AppState& state);

// Whether a main-socket text frame asks the application to quit.
bool is_terminate(const std::string& text);

}  // namespace server
