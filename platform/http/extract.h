#pragma once
// Extraction steps that turn malformed requests away before their handler runs, each with its
// fixed status and plain-text answer.
#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/http/message.h"

namespace http {

inline constexpr size_t default_body_limit = 2u << 20;

// Percent-decodes every path parameter in place; 400 naming the first one that is not UTF-8.
std::optional<Response> decode_path_params(Request& req);

// 415 unless the first content-type is an application/json media type (or a +json suffix).
std::optional<Response> require_json_content_type(const Request& req);
bool is_json_content_type(std::string_view value);

// The body-reading failures.
Response body_too_large();
Response body_read_failed(std::string_view error);

// A body that the JSON reader refused (400) or that does not fit the target type (422).
Response json_syntax_rejection(std::string_view detail);
Response json_data_rejection(std::string_view detail);

// The WebSocket upgrade test: method, connection, upgrade, key and version.
std::optional<Response> websocket_upgrade_test(const Request& req);

// The first value of `name` when it is made of visible ASCII and tabs only, else "".
std::string_view visible_ascii_header(const Request& req, std::string_view name);

}  // namespace http
