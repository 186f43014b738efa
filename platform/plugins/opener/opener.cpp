#include "platform/plugins/opener/opener.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include "platform/common/c_text.h"
#include "platform/glib/holders.h"
#include "platform/process/process.h"

namespace plugins::opener {
namespace {

constexpr const char* kDefaultHandler = "xdg-open";

// Asks the file manager to show the file; false when no file manager answers on the bus.
bool show_items(const std::filesystem::path& path) {
  auto bus = gobj::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  gobj::Chars uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (!uri) return false;
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri.get());
  gobj::Variant reply(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.FileManager1",
                                                  "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                                  "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr));
  return reply != nullptr;
}

}  // namespace

vel::Status open_with(const std::string& target, const std::optional<std::string>& program) {
  const std::string name = program.value_or(kDefaultHandler);
  for (auto [text, what] : {std::pair{std::string_view(target), "the target"}, std::pair{std::string_view(name), "the program"}})
    if (auto checked = vel::c_text(text, what); !checked)
      return vel::fail(fmt::format("failed to open {}: {}", target, checked.error().message));
  std::filesystem::path resolved = name;
  if (name.find('/') == std::string::npos) {
    auto found = process::find_in_path(name);
    if (!found) return vel::fail(fmt::format("failed to open {}: program {} not found", target, name));
    resolved = *found;
  }
  process::Command command;
  command.program = resolved;
  command.args = {target};
  if (auto launched = process::launch_detached(command); !launched)
    return vel::fail(fmt::format("failed to open {} with {}: {}", target, name, launched.error().message));
  return vel::ok();
}

vel::Status reveal_item_in_dir(const std::filesystem::path& path) {
  if (auto text = vel::c_text(path.native(), "the path"); !text)
    return vel::fail(fmt::format("failed to reveal {}: {}", path.string(), text.error().message));
  std::error_code ec;
  const auto absolute = std::filesystem::canonical(path, ec);
  if (ec) return vel::fail(fmt::format("failed to reveal {}: {}", path.string(), vel::os_error_text(ec.value())));
  if (show_items(absolute)) return vel::ok();
  const auto folder = absolute.has_parent_path() && absolute != absolute.root_path() ? absolute.parent_path() : absolute;
  return open_with(folder.string(), std::nullopt);
}

}  // namespace plugins::opener
