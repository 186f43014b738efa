// Shared parts of the built-in command groups, and the "path" group.
#include "platform/webview/groups.h"

#include <fmt/format.h>

#include "platform/webview/path.h"

namespace webview::detail {

Plugin group_plugin(AppCore& core, std::string name, Handlers handlers) {
  auto table = std::make_shared<const Handlers>(std::move(handlers));
  return Plugin{.name = std::move(name), .commands = [&core, table](Invoke& call) {
                  auto it = table->find(call.command);
                  if (it == table->end()) return false;
                  auto answer = it->second(core, call);
                  if (answer) {
                    call.responder.resolve(std::move(*answer));
                  } else {
                    call.responder.reject(answer.error().message);
                  }
                  return true;
                }};
}

Handler unsupported() {
  return [](AppCore&, Invoke& call) -> vel::Result<nlohmann::json> {
    return vel::fail(fmt::format("{} is not supported on this platform", call.full_name));
  };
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

vel::Result<WindowState*> target_window(AppCore& core, const Invoke& call) {
  auto label = optional_string(call, "label");
  if (!label) return std::unexpected(label.error());
  const std::string& wanted = *label ? **label : call.window_label;
  WindowState* w = core.find_window(wanted);
  if (!w) return vel::fail(fmt::format("window `{}` not found", wanted));
  return w;
}

// ---- path ----

namespace {

vel::Result<nlohmann::json> path_one(Invoke& call, std::string (*op)(std::string_view)) {
  auto p = take_string(call, "path");
  if (!p) return std::unexpected(p.error());
  return op(*p);
}

}  // namespace

Handlers path_handlers() {
  return {
      {"basename",
       [](AppCore&, Invoke& call) -> vel::Result<nlohmann::json> {
         auto p = take_string(call, "path");
         if (!p) return std::unexpected(p.error());
         auto ext = optional_string(call, "ext");
         if (!ext) return std::unexpected(ext.error());
         return path::basename(*p, ext->value_or(""));
       }},
      {"dirname", [](AppCore&, Invoke& call) { return path_one(call, path::dirname); }},
      {"extname", [](AppCore&, Invoke& call) { return path_one(call, path::extname); }},
      {"normalize", [](AppCore&, Invoke& call) { return path_one(call, path::normalize); }},
      {"is_absolute",
       [](AppCore&, Invoke& call) -> vel::Result<nlohmann::json> {
         auto p = take_string(call, "path");
         if (!p) return std::unexpected(p.error());
         return path::is_absolute(*p);
       }},
      {"join",
       [](AppCore&, Invoke& call) -> vel::Result<nlohmann::json> {
         auto parts = take_strings(call, "paths");
         if (!parts) return std::unexpected(parts.error());
         return path::join(*parts);
       }},
      {"resolve",
       [](AppCore&, Invoke& call) -> vel::Result<nlohmann::json> {
         auto parts = take_strings(call, "paths");
         if (!parts) return std::unexpected(parts.error());
         return path::resolve(*parts);
       }},
      {"resolve_directory",
       [](AppCore& core, Invoke& call) -> vel::Result<nlohmann::json> {
         auto name = take_string(call, "directory");
         if (!name) return std::unexpected(name.error());
         auto under = optional_string(call, "path");
         if (!under) return std::unexpected(under.error());
         auto dir = path::directory(*name, core.context.identifier);
         if (!dir) return std::unexpected(dir.error());
         if (!*under || (*under)->empty()) return *dir;
         return path::join({*dir, **under});
       }},
  };
}

}  // namespace webview::detail
