#include "src/server/pty_runner.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/common/utf8.h"
#include "platform/json/json.h"
#include "platform/pty/pty.h"
#include "platform/runtime/runtime.h"
#include "src/tool_path.h"
#include "src/server/run_input.h"

namespace server {

namespace {

// Queues one frame on the session's socket, if one is attached.
std::optional<WsSender> push_frame(Sessions& sessions, const std::string& session_id, WsMessage frame,
                                   size_t report_at) {
  return sessions.with([&](auto& map) -> std::optional<WsSender> {
    auto it = map.find(session_id);
    if (it == map.end() || !it->second.ws_tx) return std::nullopt;
    const WsSender& tx = *it->second.ws_tx;
    size_t queued = 0;
    if (!tx.send(std::move(frame), &queued)) return std::nullopt;
    if (queued < report_at) return std::nullopt;
    return tx;
  });
}

// Waits while the session's socket has a full queue. The socket may be replaced or detached
// meanwhile, which stops the waits on its queue: the wait then goes on for the socket attached
// now, if any.
void hold_back(Sessions& sessions, const std::string& session_id, WsSender tx) {
  for (;;) {
    tx.wait_until_below(max_queued_output);
    if (!tx.waits_stopped()) return;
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

pty::CommandBuilder build_command(RunRequest& run) {
  pty::CommandBuilder command(run.program);
  if (run.is_terminal) command.arg("-l");
  for (auto& arg : run.args) command.arg(std::move(arg));
  if (auto home = valid_text_env("HOME")) {
    command.cwd(*home);
    command.env("HOME", *home);
  }
  std::string path = valid_text_env("PATH").value_or("");
  const std::string tool_dir = tool_path::bin_dir().string();
  if (path.find(tool_dir) == std::string::npos) path = tool_dir + ":" + path;
  command.env("PATH", path);
  if (run.is_terminal) command.env("PROMPT_EOL_MARK", "");
  command.env("TERM", "xterm-color");
  command.env("FORCE_COLOR", "1");
  if (run.child_file_limit) command.open_file_limit(*run.child_file_limit);
  return command;
}

// One run from its terminal to its finish report. The run owns everything it starts: the
// child, the terminal's descriptors and the keystroke writer; its destructor ends and releases
// them all, whether the run finished or its start failed half-way.
class Run {
 public:
  Run(RunRequest request, std::shared_ptr<RunInput> input) : run_(std::move(request)), input_(std::move(input)) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  ~Run() {
    // Keystrokes and sizes for the session now go nowhere and the writer ends. The
    // session lets go of the input, unless a later run has replaced it.
    input_->close();
    run_.sessions->with([&](auto& map) {
      auto it = map.find(run_.session_id);
      if (it == map.end() || it->second.input != input_) return;
      it->second.input.reset();
    });
    if (writer_.valid()) writer_.wait();
  }

  // The terminal, the child and the keystroke writer. After a set-up failure, whose line the
  // caller prints, the temporary directory is left in place and nothing reaches the dashboard.
  vel::Status start() {
    auto pair = pty::open_pty({24, 80, 0, 0});
    if (!pair) {
      return vel::fail(fmt::format("Failed to open PTY: {}", pair.error().message));
    }
    auto child = pair->slave->spawn_command(build_command(run_));
    if (!child) {
      return vel::fail(fmt::format("Failed to spawn PTY command: {}", child.error().message));
    }
    child_.emplace(std::move(*child));
    // Only the child (and what it starts) may hold the child side, or the end of output never shows.
    pair->slave.reset();

    // The controlling side is the run's alone until the input gets it.
    pty::Master& master = pair->master;
    auto writer = master.take_writer();
    if (!writer) {
      return vel::fail(fmt::format("Failed to take PTY writer: {}", writer.error().message));
    }
    // Keystrokes are written from the socket's reader while the terminal takes them at once.
    if (auto made = writer->make_nonblocking(); !made) {
      return vel::fail(fmt::format("Failed to take PTY writer: {}", made.error().message));
    }
    auto cloned = master.try_clone_reader();
    if (!cloned) {
      return vel::fail(fmt::format("Failed to clone PTY reader: {}", cloned.error().message));
    }
    reader_.emplace(std::move(*cloned));
    if (auto opened = input_->open(std::move(master), std::move(*writer)); !opened) {
      return vel::fail(fmt::format("Failed to start PTY writer: {}", opened.error().message));
    }
    try {
      writer_ = runtime::spawn_blocking([input = input_] { input->write_waiting(); });
      return vel::ok();
    } catch (const std::system_error& e) {
      return vel::fail(fmt::format("Failed to start PTY writer: failed to spawn thread: {}", e.what()));
    }
  }

  // The terminal's output to the session socket, one frame per read, until the end of output.
  void pump() {
    std::array<char, 4096> buffer;
    for (;;) {
      auto n = reader_->read(buffer);
      if (!n || *n == 0) break;
      if (auto full = send_output_chunk(*run_.sessions, run_.session_id, std::string(buffer.data(), *n)))
        hold_back(*run_.sessions, run_.session_id, std::move(*full));
    }
  }

  // Exit text, close frame, the configuration read back, the finish report; then the
  // temporary directory goes.
  void finish() {
    auto status = child_->wait();
    const bool success = status && status->success();
    send_exit_text(*run_.sessions, run_.session_id, exit_text(success ? 0 : 1));
    send_close(*run_.sessions, run_.session_id);

    std::optional<std::string> updated;
    if (run_.read_back && run_.temp_dir) updated = read_config_back(*run_.temp_dir);
    send_finish(run_.main_tx, run_.session_id, success, std::move(updated));

    if (run_.temp_dir) {
      std::error_code ignored;
      std::filesystem::remove_all(*run_.temp_dir, ignored);
    }
  }

 private:
  RunRequest run_;
  std::shared_ptr<RunInput> input_;
  std::optional<pty::Child> child_;
  std::optional<pty::Reader> reader_;
  std::future<void> writer_;  // the keystroke writer's task on the blocking pool
};

void pty_runner(RunRequest request, std::shared_ptr<RunInput> input) {
  Run run(std::move(request), std::move(input));
  if (auto started = run.start(); !started)
    return runtime::write_line(runtime::Stream::err, started.error().message);
  run.pump();
  run.finish();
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
  auto input = std::make_shared<RunInput>();
  state.sessions->with([&](auto& map) {
    auto it = map.find(request.session_id);
    if (it == map.end()) return;
    it->second.input = input;
  });

  request.sessions = state.sessions;
  auto run = std::make_shared<RunRequest>(std::move(request));
  runtime::spawn_blocking([run, input] { pty_runner(std::move(*run), input); });
}

}  // namespace server
