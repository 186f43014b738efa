#include "src/server/pty_runner.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/common/utf8.h"
#include "platform/json/json.h"
#include "platform/pty/pty.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"

namespace server {

namespace {

using Size = std::pair<uint16_t, uint16_t>;  // columns, rows

// The controlling side, shared by the runner and the resize thread.
struct SharedMaster {
  explicit SharedMaster(pty::Master m) : master(std::move(m)) {}
  std::mutex lock;
  pty::Master master;
};

// Moves items from a session's queue to a thread's queue until either side is gone. Letting go
// of both ends then closes the thread's queue (ending the thread) and refuses later items.
template <class T>
void forward(std::shared_ptr<runtime::Receiver<T>> from, runtime::Sender<T> to) {
  from->async_recv([from, to = std::move(to)](std::optional<T> item) mutable {
    if (!item || !to.send(std::move(*item))) return;
    forward(std::move(from), std::move(to));
  });
}

void forward_input(runtime::Receiver<std::string> from, runtime::Sender<std::string> to) {
  forward(std::make_shared<runtime::Receiver<std::string>>(std::move(from)), std::move(to));
}

void forward_resize(runtime::Receiver<Size> from, runtime::Sender<Size> to) {
  forward(std::make_shared<runtime::Receiver<Size>>(std::move(from)), std::move(to));
}

void pty_writer_thread(runtime::Receiver<std::string> keystrokes, pty::Writer writer) {
  while (auto bytes = keystrokes.recv_blocking()) {
    if (!writer.write_all(*bytes)) return;
  }
}

void pty_resize_thread(runtime::Receiver<Size> sizes, std::shared_ptr<SharedMaster> shared) {
  while (auto size = sizes.recv_blocking()) {
    std::lock_guard guard(shared->lock);
    (void)shared->master.resize({size->second, size->first, 0, 0});
  }
}

// Queues one frame on the session's socket, if one is attached.
std::optional<WsSender> push_frame(Sessions& sessions, const std::string& session_id, WsMessage frame,
                                   size_t report_at) {
  return sessions.with([&](auto& map) -> std::optional<WsSender> {
    auto it = map.find(session_id);
    if (it == map.end() || !it->second.ws_tx) return std::nullopt;
    const WsSender& tx = *it->second.ws_tx;
    if (!tx.send(std::move(frame))) return std::nullopt;
    if (tx.queued_weight() < report_at) return std::nullopt;
    return tx;
  });
}

// Waits while the session's socket has a full queue. The socket may be replaced or detached
// meanwhile, so the wait is for the socket attached now, looked up again now and then.
void hold_back(Sessions& sessions, const std::string& session_id, WsSender tx) {
  using namespace std::chrono_literals;
  while (!tx.wait_until_below_for(max_queued_output, 100ms)) {
    auto current = sessions.with([&](auto& map) -> std::optional<WsSender> {
      auto it = map.find(session_id);
      if (it == map.end() || !it->second.ws_tx) return std::nullopt;
      return *it->second.ws_tx;
    });
    if (!current) return;
    tx = std::move(*current);
  }
}

std::optional<std::string> valid_text_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !vel::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> read_config_back(const std::filesystem::path& dir) {
  std::ifstream in(dir / "velmot.jsonc", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !vel::is_valid_utf8(text)) return std::nullopt;
  return text;
}

struct RunQueues {
  runtime::Receiver<std::string> keystrokes;
  runtime::Receiver<Size> sizes;
};

void pty_runner(RunRequest run, RunQueues queues) {
  auto pair = pty::open_pty({24, 80, 0, 0});
  if (!pair) {
    print_err(fmt::format("Failed to open PTY: {}", pair.error().message));
    return;
  }

  pty::CommandBuilder command(run.program);
  if (run.is_terminal) command.arg("-l");
  for (auto& arg : run.args) command.arg(std::move(arg));
  if (auto home = valid_text_env("HOME")) {
    command.cwd(*home);
    command.env("HOME", *home);
  }
  std::string path = valid_text_env("PATH").value_or("");
  if (path.find("/usr/local/bin") == std::string::npos) path = "/usr/local/bin:" + path;
  command.env("PATH", path);
  if (run.is_terminal) command.env("PROMPT_EOL_MARK", "");
  command.env("TERM", "xterm-color");
  command.env("FORCE_COLOR", "1");

  auto child = pair->slave->spawn_command(command);
  if (!child) {
    print_err(fmt::format("Failed to spawn PTY command: {}", child.error().message));
    return;
  }
  // Only the child (and what it starts) may hold the child side, or the end of output never shows.
  pair->slave.reset();

  auto shared = std::make_shared<SharedMaster>(std::move(pair->master));
  std::optional<pty::Reader> reader;
  {
    std::lock_guard guard(shared->lock);
    auto writer = shared->master.take_writer();
    if (!writer) {
      print_err(fmt::format("Failed to take PTY writer: {}", writer.error().message));
      return;
    }
    auto cloned = shared->master.try_clone_reader();
    if (!cloned) {
      print_err(fmt::format("Failed to clone PTY reader: {}", cloned.error().message));
      return;
    }
    reader = std::move(*cloned);
    try {
      std::thread(pty_writer_thread, std::move(queues.keystrokes), std::move(*writer)).detach();
    } catch (const std::system_error& e) {
      print_err(fmt::format("Failed to start PTY writer: failed to spawn thread: {}", e.what()));
      return;
    }
  }
  try {
    std::thread(pty_resize_thread, std::move(queues.sizes), shared).detach();
  } catch (const std::system_error& e) {
    print_err(fmt::format("Failed to start PTY resizer: failed to spawn thread: {}", e.what()));
    return;
  }

  std::array<char, 4096> buffer;
  for (;;) {
    auto n = reader->read(buffer);
    if (!n || *n == 0) break;
    if (auto full = send_output_chunk(*run.sessions, run.session_id, std::string(buffer.data(), *n)))
      hold_back(*run.sessions, run.session_id, std::move(*full));
  }

  auto status = child->wait();
  const bool success = status && status->success();
  send_exit_text(*run.sessions, run.session_id, exit_text(success ? 0 : 1));
  send_close(*run.sessions, run.session_id);

  std::optional<std::string> updated;
  if (run.read_back && run.temp_dir) updated = read_config_back(*run.temp_dir);
  send_finish(run.main_tx, run.session_id, success, std::move(updated));

  if (run.temp_dir) {
    std::error_code ignored;
    std::filesystem::remove_all(*run.temp_dir, ignored);
  }
}

}  // namespace

std::string exit_text(int code) { return fmt::format("\x1b[34mSession ended exit code {}\x1b[0m", code); }

std::optional<WsSender> send_output_chunk(Sessions& sessions, const std::string& session_id, std::string bytes) {
  return push_frame(sessions, session_id, WsMessage{WsMessage::Kind::Binary, std::move(bytes)}, max_queued_output);
}

void send_exit_text(Sessions& sessions, const std::string& session_id, std::string text) {
  push_frame(sessions, session_id, WsMessage{WsMessage::Kind::Text, std::move(text)}, SIZE_MAX);
}

void send_close(Sessions& sessions, const std::string& session_id) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  push_frame(sessions, session_id, WsMessage{WsMessage::Kind::Close, {}}, SIZE_MAX);
}

void send_finish(const WsSender& main_tx, const std::string& session_id, bool success,
                 std::optional<std::string> updated) {
  json::Value data = json::Value::object();
  if (updated) data["updated"] = std::move(*updated);
  json::Value report = {{"data", std::move(data)}, {"key", "finish:" + session_id}, {"success", success}};
  main_tx.send(WsMessage{WsMessage::Kind::Text, json::write_compact(report)});
}

void spawn_pty_command(const AppState& state, RunRequest request) {
  auto [input_tx, input_rx] = runtime::make_channel<std::string>();
  auto [resize_tx, resize_rx] = runtime::make_channel<Size>();
  auto [writer_tx, writer_rx] = runtime::make_channel<std::string>();
  auto [size_tx, size_rx] = runtime::make_channel<Size>();

  forward_input(std::move(input_rx), std::move(writer_tx));
  forward_resize(std::move(resize_rx), std::move(size_tx));

  state.sessions->with([&](auto& map) {
    auto it = map.find(request.session_id);
    if (it == map.end()) return;
    it->second.input_tx = std::move(input_tx);
    it->second.resize_tx = std::move(resize_tx);
  });

  request.sessions = state.sessions;
  auto queues = std::make_shared<RunQueues>(RunQueues{std::move(writer_rx), std::move(size_rx)});
  auto run = std::make_shared<RunRequest>(std::move(request));
  runtime::spawn_blocking([run, queues] { pty_runner(std::move(*run), std::move(*queues)); });
}

}  // namespace server
