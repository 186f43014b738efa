#pragma once
// Taking a command's arguments out of a page call, with the bridge's argument errors:
// "invalid args `{key}` for command `{command}`: {reason}". Arguments are taken by key from the
// payload's top-level object only (never by position), values must already have the JSON type
// asked for, and keys nobody asks for are ignored. `command` is the call's own command name
// (a plug-in's without its "plugin:NAME|" prefix).
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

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

}  // namespace webview
