#pragma once
// Creating terminal sessions and passing terminal sizes to their runs.
#include <cstdint>
#include <string>

#include "src/server/state.h"

namespace server {

// POST /session: a new session for a registered main connection.
Reply create_session(const AppState& state, const std::string& client_id);

// POST /resize/{session_id}: queues (cols, rows) for the session's latest run, if any.
Reply resize_pty(const AppState& state, const std::string& session_id, uint16_t cols, uint16_t rows);

}  // namespace server
