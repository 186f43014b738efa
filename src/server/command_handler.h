#pragma once
// Starting a command in a session: the tool with its argument list and configuration file,
// or the user's login shell.
#include <string>

#include "platform/json/json.h"
#include "src/server/state.h"

namespace server {

// POST /{command}/{session_id}/start, after extraction. Answers 204 once the run is handed over.
Reply start_command(const AppState& state, std::string command, std::string session_id, json::Value body);

}  // namespace server
