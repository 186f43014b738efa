#pragma once
// Base64 for the bytes that cross the command bridge as JSON text (request and response
// bodies, binary WebSocket frames).
#include <optional>
#include <string>
#include <string_view>

namespace plugins {

// Standard alphabet, with padding.
std::string base64_encode(std::string_view bytes);

// The forgiving decoder that browsers use for atob() and data URLs: ASCII whitespace is
// skipped, padding is optional, leftover bits are dropped. Nothing for text that is not base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace plugins
