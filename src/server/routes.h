#pragma once
// The local server's HTTP surface: five routes inside the token check, inside the CORS layer.
#include <string_view>

#include "platform/http/router.h"
#include "src/server/state.h"

namespace server {

namespace routes {
inline constexpr std::string_view main_socket = "/ws";
inline constexpr std::string_view session_socket = "/ws/session/{session_id}";
inline constexpr std::string_view create_session = "/session";
inline constexpr std::string_view start_command = "/{command}/{session_id}/start";
inline constexpr std::string_view resize = "/resize/{session_id}";
}  // namespace routes

http::Router build_router(AppState state);

// A handler's answer as the HTTP layer sends it.
http::Response to_response(Reply reply);

}  // namespace server
