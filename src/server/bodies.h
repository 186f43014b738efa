#pragma once
// The local server's request bodies, decoded straight from the bytes of the request.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace server {

// POST /session: {"clientId": "..."} or ["..."].
struct CreateSessionBody {
  std::string clientId;
};

// POST /resize/{session_id}: {"cols": 80, "rows": 24} or [80, 24].
struct ResizeBody {
  uint16_t cols = 0;
  uint16_t rows = 0;
};

// One pass, no document built: members other than the declared fields are scanned and
// dropped. A Syntax error answers 400, a Data error 422; DecodeError::detail() is the text
// after the rejection's prefix.
std::expected<CreateSessionBody, json::DecodeError> read_create_session_body(std::string_view body);
std::expected<ResizeBody, json::DecodeError> read_resize_body(std::string_view body);

// POST /{command}/{session_id}/start: any JSON value; only Syntax errors.
std::expected<json::Value, json::DecodeError> read_start_body(std::string_view body);

}  // namespace server
