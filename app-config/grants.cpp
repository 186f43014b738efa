#include "app-config/grants.h"

#include <fmt/format.h>

#include "build-settings/build_settings.h"

namespace app_config {
namespace {

struct PluginGrants {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// Everything the main window's pages may call, by plug-in (the framework's built-in command
// groups are addressed as plug-ins too).
const PluginGrants kGranted[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "framework_version", "version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    // Not fetch_cancel / fetch_cancel_body: only the three single permissions.
    {"http", {"fetch", "fetch_read_body", "fetch_send"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
      "text"}},
    {"oauth", {"cancel", "start"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview",
     {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"websocket", {"connect", "send"}},
    // The window group's default set reads state only; of its setters just set_cursor_icon.
    {"window",
     {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
      "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
      "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
      "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
      "scale_factor", "set_cursor_icon", "theme", "title"}},
};

constexpr std::string_view kNativeCommands[] = {
    "is_velmot_installed", "get_velmot_version", "get_wsl_distro",   "set_wsl_distro",    "get_staging_mode",
    "set_staging_mode",    "install_velmot",     "install_velmot_beta", "update_velmot_beta", "check_for_updates",
};

vel::Result<acl::GrantEntry> entry(std::optional<std::string_view> remote_origin) {
  auto window = acl::LabelPattern::compile("main");
  if (!window) return std::unexpected(window.error());
  acl::GrantEntry e{acl::LocalContext{}, {std::move(*window)}, {}, std::nullopt};
  if (remote_origin) {
    auto pattern = acl::OriginPattern::compile(*remote_origin);
    if (!pattern) {
      return vel::fail(fmt::format("origin pattern {}: {}", *remote_origin, pattern.error().message));
    }
    e.context = acl::RemoteContext{std::move(*pattern)};
  }
  return e;
}

// Local content, then the production, staging and development dashboards, in the window main.
vel::Result<std::vector<acl::GrantEntry>> standard_entries() {
  const std::optional<std::string_view> contexts[] = {std::nullopt, build_settings::dashboard_origin,
                                                      build_settings::staging_origin,
                                                      build_settings::development_origin};
  std::vector<acl::GrantEntry> out;
  for (const auto& origin : contexts) {
    auto e = entry(origin);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace

std::span<const std::string_view> native_commands() { return kNativeCommands; }

vel::Result<acl::AuthorityData> build_authority_data() {
  auto standard = standard_entries();
  if (!standard) return std::unexpected(standard.error());
  auto local_only = entry(std::nullopt);
  if (!local_only) return std::unexpected(local_only.error());

  acl::AuthorityData data;
  for (const auto& group : kGranted) {
    for (const auto command : group.commands) {
      const std::string key = fmt::format("plugin:{}|{}", group.plugin, command);
      std::vector<acl::GrantEntry> entries = *standard;
      if (key == "plugin:http|fetch") {
        for (auto& e : entries) e.scope_id = kLoopbackScope;
      } else if (key == "plugin:process|restart") {
        // Granted through the plug-in's default set and once more on its own.
        entries.insert(entries.end(), standard->begin(), standard->end());
      } else if (group.plugin == "updater") {
        // Granted through the plug-in's default set and once more for local content.
        entries.push_back(*local_only);
      }
      data.grants.emplace(key, std::move(entries));
    }
  }

  data.app_commands.assign(std::begin(kNativeCommands), std::end(kNativeCommands));
  data.app_command_grants = *standard;

  acl::ScopeLists loopback;
  for (const uint16_t port : build_settings::server_ports) {
    loopback.allow.push_back(nlohmann::json::object({{"url", fmt::format("http://localhost:{}/**", port)}}));
  }
  data.command_scopes.emplace(kLoopbackScope, std::move(loopback));

  acl::ScopeLists opener;
  for (const char* prefix : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    opener.allow.push_back(nlohmann::json::object({{"url", prefix}}));
  }
  data.global_scopes.emplace("opener", std::move(opener));

  // The OAuth listener publishes single allow and deny permissions and no set, not even a default.
  data.permissions.emplace("oauth", std::vector<acl::Permission>{
                                        {"allow-cancel", {"cancel"}, {}},
                                        {"allow-start", {"start"}, {}},
                                        {"deny-cancel", {}, {"cancel"}},
                                        {"deny-start", {}, {"start"}},
                                    });
  return data;
}

}  // namespace app_config
