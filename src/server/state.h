#pragma once
// The local server's state and the entries of its two shared tables. Every handler and task
// works on its own copy of AppState; the copies share the two tables by reference count.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/common/temp_dir.h"
#include "platform/http/websocket.h"
#include "platform/runtime/channel.h"

namespace server {

// One frame queued for a WebSocket: the socket layer's own message, so that the send loop
// hands the queue's messages to the socket as they are.
using WsMessage = http::WebSocket::Message;

using WsSender = runtime::Sender<WsMessage>;
using WsReceiver = runtime::Receiver<WsMessage>;

// A socket's outgoing queue. Each message weighs its data size, so a producer that may block
// (the terminal runner) can hold back with wait_until_below while a peer does not read.
std::pair<WsSender, WsReceiver> make_ws_channel();

class RunInput;  // run_input.h

struct MainConn {
  std::string client_id;
  WsSender tx;
};

struct SessionState {
  std::string client_id;
  std::optional<WsSender> ws_tx;
  // The current run's input (keystrokes and terminal size), from its start until it ends.
  std::shared_ptr<RunInput> input;
  // Which session socket ws_tx belongs to (a number no other socket of the server gets), so that
  // a socket that has been replaced leaves its successor attached when it ends.
  uint64_t ws_socket = 0;
};

// A table shared by every copy of the state. The lock is held for one lookup or update only:
// never wait for anything inside `with`, and never lock the other table from inside it.
template <class V>
class Table {
 public:
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(map_);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, V> map_;
};

using MainConns = Table<MainConn>;
using Sessions = Table<SessionState>;

// The application handle as the server sees it: its only use is to make the application exit.
// Cheap to copy and callable from any thread.
class App {
 public:
  App() = default;
  explicit App(std::function<void(int)> exit) : exit_(std::make_shared<std::function<void(int)>>(std::move(exit))) {}
  void exit(int status) const {
    if (exit_ && *exit_) (*exit_)(status);
  }

 private:
  std::shared_ptr<std::function<void(int)>> exit_;
};

struct AppState {
  std::string token;
  std::string cli_path;
  std::shared_ptr<MainConns> main_conns;
  std::shared_ptr<Sessions> sessions;
  App app;
  std::chrono::sys_time<std::chrono::nanoseconds> started_at;
  // The soft limit on open files that terminal children get: the one the process started with,
  // when the server raised its own.
  std::optional<uint64_t> child_file_limit;

  // New buffers for the texts, one more reference to each table.
  AppState clone() const { return *this; }
};

// A handler's answer. A non-empty body goes out as "text/plain; charset=utf-8" unless
// `content_type` names another type.
struct Reply {
  unsigned status = 200;
  std::string body;
  std::string content_type;
};

// Session and client ids: random version-4 UUIDs (platform/common/temp_dir.h).
using vel::new_uuid_v4;

// RFC 3339 in UTC with "+00:00"; a fraction only when there are nanoseconds, in 3, 6 or 9 digits.
std::string format_rfc3339(std::chrono::sys_time<std::chrono::nanoseconds> t);

}  // namespace server
