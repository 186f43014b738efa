#pragma once
// The token check in front of every route.
#include <string_view>

#include "platform/http/router.h"
#include "src/server/state.h"

namespace server {

// Whether `offered` is the token, byte for byte. Takes the same time for every offered text of
// a given length, so the comparison does not tell how much of a guess was right.
bool token_matches(std::string_view offered, std::string_view token);

// Middleware: 401 with an empty body unless the first `authorization` value is the token.
// OPTIONS requests and WebSocket upgrades of the two socket routes pass unchecked: the socket
// handlers test the token in the subprotocol.
http::Layer require_auth_header(AppState state);

}  // namespace server
