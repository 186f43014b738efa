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

vel::Result<double> take_number(const Invoke& call, std::string_view key) {
  auto v = require_arg(call, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_number()) return vel::fail(invalid_args(key, call.command, invalid_type(**v, "a number")));
  return (*v)->get<double>();
}

vel::Result<uint32_t> take_u32(const Invoke& call, std::string_view key) {
  auto v = require_arg(call, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_number_unsigned() || (*v)->get<uint64_t>() > UINT32_MAX)
    return vel::fail(invalid_args(key, call.command, invalid_type(**v, "u32")));
  return (*v)->get<uint32_t>();
}

vel::Result<uint32_t> resource_id(const nlohmann::json& value) {
  if (!value.is_number_unsigned() || value.get<uint64_t>() > UINT32_MAX)
    return vel::fail(invalid_type(value, "a resource id (u32)"));
  return value.get<uint32_t>();
}

vel::Result<std::optional<std::string>> optional_string(const Invoke& call, std::string_view key) {
  auto v = find_arg(call, key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<std::string>();
  if (!(*v)->is_string()) return vel::fail(invalid_args(key, call.command, invalid_type(**v, "a string")));
  return std::optional((*v)->get<std::string>());
}

vel::Result<std::vector<std::string>> take_strings(const Invoke& call, std::string_view key) {
  auto v = require_arg(call, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_array()) return vel::fail(invalid_args(key, call.command, invalid_type(**v, "a sequence")));
  std::vector<std::string> out;
  for (auto& item : **v) {
    if (!item.is_string()) return vel::fail(invalid_args(key, call.command, invalid_type(item, "a string")));
    out.push_back(item.get<std::string>());
  }
  return out;
}

vel::Result<std::vector<uint8_t>> take_bytes(const Invoke& call, std::string_view key) {
  if (auto* raw = std::get_if<std::string>(&call.payload)) return std::vector<uint8_t>(raw->begin(), raw->end());
  auto v = require_arg(call, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_array()) return vel::fail(invalid_args(key, call.command, invalid_type(**v, "a sequence of bytes")));
  std::vector<uint8_t> out;
  out.reserve((*v)->size());
  for (auto& item : **v) {
    if (!item.is_number_unsigned() || item.get<uint64_t>() > 255)
      return vel::fail(invalid_args(key, call.command, invalid_type(item, "u8")));
    out.push_back(static_cast<uint8_t>(item.get<uint64_t>()));
  }
  return out;
}

vel::Result<uint64_t> take_id(const Invoke& call, std::string_view key, uint64_t max) {
  auto found = require_arg(call, key);
  if (!found) return std::unexpected(found.error());
  const nlohmann::json& v = **found;
  const bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
  if (!whole || v.get<uint64_t>() > max)
    return vel::fail(invalid_args(key, call.command, invalid_type(v, "a whole number")));
  return v.get<uint64_t>();
}

}  // namespace webview
