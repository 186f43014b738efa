#pragma once
// Taking a command's arguments out of a page call, with the bridge's argument errors:
// "invalid args `{key}` for command `{command}`: {reason}". Arguments are taken by key from the
// payload's top-level object only (never by position), values must already have the JSON type
// asked for, and keys nobody asks for are ignored. `command` is the call's own command name
// (a plug-in's without its "plugin:NAME|" prefix).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/error.h"
#include "platform/webview/command.h"

namespace webview {

// The page-facing text of an argument failure.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// "invalid type: {found}, expected {expected}", the found value as json::describe names it.
std::string invalid_type(const nlohmann::json& found, std::string_view expected);

// The value under `key`, or nullptr when the payload has no such key (a payload that is no
// object has none). Fails with the wrapped text when the payload is bytes.
vel::Result<const nlohmann::json*> find_arg(const Invoke& call, std::string_view key);

// A required argument: absent keys fail with "command {} missing required key {}", wrapped.
vel::Result<const nlohmann::json*> require_arg(const Invoke& call, std::string_view key);

// Required text and boolean arguments ("a string", "a boolean" when of another type).
vel::Result<std::string> take_string(const Invoke& call, std::string_view key);
vel::Result<bool> take_bool(const Invoke& call, std::string_view key);

vel::Result<double> take_number(const Invoke& call, std::string_view key);
vel::Result<uint32_t> take_u32(const Invoke& call, std::string_view key);
// A resource id inside another argument: exactly an unsigned 32-bit integer, never cut to one.
vel::Result<uint32_t> resource_id(const nlohmann::json& value);
vel::Result<std::optional<std::string>> optional_string(const Invoke& call, std::string_view key);
vel::Result<std::vector<std::string>> take_strings(const Invoke& call, std::string_view key);
// Bytes as a JSON array of numbers 0-255, or the whole raw payload when the page sent bytes.
vel::Result<std::vector<uint8_t>> take_bytes(const Invoke& call, std::string_view key);

// A required whole number in [0, max].
vel::Result<uint64_t> take_id(const Invoke& call, std::string_view key, uint64_t max = UINT64_MAX);

// Answers `call` with `result`'s error when it failed; true when it did.
template <class T>
bool rejected(const Invoke& call, const vel::Result<T>& result) {
  if (result) return false;
  call.responder.reject(result.error().message);
  return true;
}

}  // namespace webview
