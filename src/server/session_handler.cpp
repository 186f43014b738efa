#include "src/server/session_handler.h"

#include "platform/json/json.h"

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
  print_out("[session] create_session: clientId='" + client_id + "', known_ids=[" + ids + "]");
  if (!known) return {400, "Invalid connection id"};

  const std::string session_id = new_uuid_v4();
  state.sessions->with([&](auto& sessions) { sessions.emplace(session_id, SessionState{client_id, {}, {}, {}}); });
  return {200, json::write_compact(json::Value{{"sessionId", session_id}}), "application/json"};
}

Reply resize_pty(const AppState& state, const std::string& session_id, uint16_t cols, uint16_t rows) {
  return state.sessions->with([&](auto& sessions) -> Reply {
    const auto it = sessions.find(session_id);
    if (it == sessions.end()) return {404, "Session not found"};
    if (it->second.resize_tx) it->second.resize_tx->send({cols, rows});
    return {204, {}};
  });
}

}  // namespace server
