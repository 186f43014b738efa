#pragma once
// Starting a command in a session: the tool with its argument list and configuration file,
// or the user's login shell.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/error.h"
#include "platform/json/json.h"
#include "src/server/state.h"

namespace server {

// A tool run's arguments (after the program) and, for most commands, the configuration file
// written for it: velmot.jsonc in a new owner-only directory velmot-{uuid} under TMPDIR or /tmp.
struct PreparedArgs {
  std::vector<std::string> args;
  std::optional<std::filesystem::path> temp_dir;
  bool read_back = false;  // report the file's text after the run
};

// Any command name but "terminal"; the error is the text of the 500 answer.
vel::Result<PreparedArgs> build_args_with_tempfile(const std::string& command, const json::Value& body);

// POST /{command}/{session_id}/start, after extraction. Answers 204 once the run is handed over.
Reply start_command(const AppState& state, std::string command, std::string session_id, json::Value body);

}  // namespace server
