#include "src/server/session_handler.h"

#include "platform/json/json.h"
#include "platform/runtime/runtime.h"
#include "src/server/run_input.h"

namespace server {

Reply create_session(const AppState& state, const std::string& client_id) {
  std::string ids;
  const bool known = state.main_conns->with([&](auto& conns) {
    for (const auto& [id, conn] : conns) {
      if (!ids.empty()) ids += ", ";
      ids += '"' + id + '"';
    }
    return conns.contains(client_id);
  });
  runtime::write_line(runtime::Stream::out,
                      "[session] create_session: clientId='" + client_id + "', known_ids=[" + ids + "]");
  if (!known) return {400, "Invalid connection id"};

  const std::string session_id = new_uuid_v4();
  state.sessions->with([&](auto& sessions) {
    sessions.emplace(session_id, SessionState{client_id, {}, {}});
  });
  return {200, json::write_compact(json::Value{{"sessionId", session_id}}), "application/json"};
}

Reply resize_pty(const AppState& state, const std::string& session_id, uint16_t cols, uint16_t rows) {
  auto input = state.sessions->with([&](auto& sessions) -> std::optional<std::shared_ptr<RunInput>> {
    const auto it = sessions.find(session_id);
    if (it == sessions.end()) return std::nullopt;
    return it->second.input;
  });
  if (!input) return {404, "Session not found"};
  // Outside the table's lock: the size is set under the terminal's own.
  if (*input) (*input)->resize(cols, rows);
  return {204, {}};
}

}  // namespace server
