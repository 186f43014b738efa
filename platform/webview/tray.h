#pragma once
// A page's tray icon: a status-notifier item through libayatana-appindicator3, with its icon
// written to a PNG file (the indicator takes icons by file name) and the menu it shows.
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/webview/core.h"
#include "platform/webview/image.h"

namespace webview::detail {

struct Tray : Resource {
  std::string id;
  gobj::Ptr<AppIndicator> indicator;
  std::filesystem::path icon_dir;
  std::filesystem::path icon_file;
  std::shared_ptr<MenuNode> menu;
  std::string window;  // whose web view the menu's predefined items act on
  gobj::Ptr<GtkWidget> gtk_menu;  // its floating reference sunk
  unsigned icon_serial = 0;

  ~Tray() override;
  void remove_icon_file();
};

// Without a status-notifier host the indicator would show nothing, so making an icon fails
// with this text instead.
inline constexpr const char* kNoHost =
    "no status-notifier host on this desktop (nothing owns org.kde.StatusNotifierWatcher on the session bus), so "
    "tray icons cannot be shown";
bool has_status_notifier_host();

// The folder for a tray's icon files as a page names it: absolute, or empty for the system's
// temporary folder.
vel::Result<std::filesystem::path> icon_dir_of(const std::string& path);

// Writes `image` as the tray's new icon file and shows it.
vel::Status show_icon(Tray& tray, const Image& image);

// Builds the tray's GTK menu again from its page menu (an empty one without).
void rebuild_menu(AppCore& core, Tray& tray);

}  // namespace webview::detail
