// The "path" group: the path texts of path.h and the user's directories, for pages.
#include "platform/webview/groups.h"
#include "platform/webview/path.h"

namespace webview::detail {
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
