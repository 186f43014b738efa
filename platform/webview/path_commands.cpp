// The "path" group: the path texts of path.h and the user's directories, for pages.
#include "platform/webview/groups.h"
#include "platform/webview/path.h"

namespace webview::detail {
namespace {

// A command that answers `op` of the `path` argument.
template <auto op>
Answer of_path(AppCore&, Invoke& call) {
  auto p = take_string(call, "path");
  if (!p) return std::unexpected(p.error());
  return op(*p);
}

// A command that answers `op` of the `paths` argument.
template <std::string (*op)(const std::vector<std::string>&)>
Answer of_paths(AppCore&, Invoke& call) {
  auto parts = take_strings(call, "paths");
  if (!parts) return std::unexpected(parts.error());
  return op(*parts);
}

Answer basename(AppCore&, Invoke& call) {
  auto p = take_string(call, "path");
  if (!p) return std::unexpected(p.error());
  auto ext = optional_string(call, "ext");
  if (!ext) return std::unexpected(ext.error());
  return path::basename(*p, ext->value_or(""));
}

Answer resolve_directory(AppCore& core, Invoke& call) {
  auto name = take_string(call, "directory");
  if (!name) return std::unexpected(name.error());
  auto under = optional_string(call, "path");
  if (!under) return std::unexpected(under.error());
  auto dir = path::directory(*name, core.context.identifier);
  if (!dir) return std::unexpected(dir.error());
  if (!*under || (*under)->empty()) return *dir;
  return path::join({*dir, **under});
}

constexpr Entry kPathCommands[] = {
    {"basename", basename},
    {"dirname", of_path<path::dirname>},
    {"extname", of_path<path::extname>},
    {"normalize", of_path<path::normalize>},
    {"is_absolute", of_path<path::is_absolute>},
    {"join", of_paths<path::join>},
    {"resolve", of_paths<path::resolve>},
    {"resolve_directory", resolve_directory},
};

}  // namespace

std::span<const Entry> path_handlers() { return kPathCommands; }

}  // namespace webview::detail
