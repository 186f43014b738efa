#pragma once
// One run: a child in a pseudo-terminal of its own, its output streamed to the session socket,
// keystrokes and resizes from the session, and the finish report on the main socket.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/server/state.h"

namespace server {

struct RunRequest {
  std::shared_ptr<Sessions> sessions;
  std::string program;
  std::vector<std::string> args;
  std::string session_id;
  std::optional<std::filesystem::path> temp_dir;
  WsSender main_tx;  // the main socket's queue taken at start: the finish report goes here
  bool read_back = false;
  bool is_terminal = false;  // login-shell mode
  std::optional<uint64_t> child_file_limit;  // AppState::child_file_limit
};

// What one session socket may have queued before the runner stops reading the terminal. The
// child is then held back by the terminal, as in any terminal whose reader is slow.
inline constexpr size_t max_queued_output = 4 * 1024 * 1024;

// Installs the run's input (run_input.h) in the session and hands the run to the blocking
// pool. Returns at once; never fails towards the caller.
void spawn_pty_command(const AppState& state, RunRequest request);

// Frame senders, each with one table lookup. Frames for a session without an attached socket
// are dropped. send_output_chunk answers the socket's queue when it has reached
// max_queued_output, so that the caller can wait before its next read.
std::optional<WsSender> send_output_chunk(Sessions& sessions, const std::string& session_id, std::string bytes);
void send_exit_text(Sessions& sessions, const std::string& session_id, std::string text);
void send_close(Sessions& sessions, const std::string& session_id);  // waits 100 ms first
void send_finish(const WsSender& main_tx, const std::string& session_id, bool success,
                 std::optional<std::string> updated);

// "\x1b[34mSession ended exit code {}\x1b[0m"
std::string exit_text(int code);

}  // namespace server
