// The "resources" group: closing what a page holds by id (images, menus and items, tray icons).
#include "platform/webview/groups.h"
#include "platform/webview/menu_node.h"

namespace webview::detail {
namespace {

Answer close_resource(AppCore& core, Invoke& call) {
  auto rid = take_u32(call, "rid");
  if (!rid) return std::unexpected(rid.error());
  auto held = core.resource<Resource>(*rid, call.webview_label, "a resource");
  if (!held) return std::unexpected(held.error());
  core.resources.erase(*rid);
  // A closed item leaves the menu it sits in, as removing it would.
  if (auto node = std::dynamic_pointer_cast<MenuNode>(*held); node && !node->parent.expired()) {
    take_out_of_menu(*node);
    refresh_menus(core);
  }
  return nlohmann::json(nullptr);
}

constexpr Entry kResourceCommands[] = {
    {"close", close_resource},
};

}  // namespace

std::span<const Entry> resource_handlers() { return kResourceCommands; }

}  // namespace webview::detail
