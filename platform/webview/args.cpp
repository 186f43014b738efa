#include "platform/webview/args.h"

#include <fmt/format.h>

#include "platform/json/json.h"

namespace webview {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json::describe(found), expected);
}

vel::Result<const nlohmann::json*> find_arg(const Invoke& call, std::string_view key) {
  const auto* value = std::get_if<nlohmann::json>(&call.payload);
  if (!value) {
    return vel::fail(invalid_args(
        key, call.command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.command, key)));
  }
  if (!value->is_object()) return nullptr;
  auto found = value->find(key);
  if (found == value->end()) return nullptr;
  return &*found;
}

vel::Result<const nlohmann::json*> require_arg(const Invoke& call, std::string_view key) {
  auto found = find_arg(call, key);
  if (found && !*found) {
    return vel::fail(invalid_args(key, call.command, fmt::format("command {} missing required key {}", call.command, key)));
  }
  return found;
}

vel::Result<std::string> take_string(const Invoke& call, std::string_view key) {
  auto found = require_arg(call, key);
  if (!found) return std::unexpected(found.error());
  if (!(*found)->is_string()) return vel::fail(invalid_args(key, call.command, invalid_type(**found, "a string")));
  return (*found)->get<std::string>();
}

vel::Result<bool> take_bool(const Invoke& call, std::string_view key) {
  auto found = require_arg(call, key);
  if (!found) return std::unexpected(found.error());
  if (!(*found)->is_boolean()) return vel::fail(invalid_args(key, call.command, invalid_type(**found, "a boolean")));
  return (*found)->get<bool>();
}

}  // namespace webview
