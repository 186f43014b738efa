#pragma once
// Windows: one web view each, on a page of the local-content scheme or on a remote URL.
#include <functional>
#include <string>
#include <vector>

#include "platform/webview/app_handle.h"

namespace webview {

enum class PageLoad { started, finished };

class Window;
using PageLoadHandler = std::function<void(const Window& window, PageLoad event)>;

// A script run at the start of every document of the web view's top frame, before the page's
// own scripts. With `origins` set ("https://host[:port]" each), it runs only in documents of
// exactly those origins: the engine keeps it out of other hosts and the script itself checks
// the exact origin (the engine's allow-list cannot tell ports apart).
struct InitScript {
  std::string source;
  std::vector<std::string> origins;  // empty: every document
};

struct WindowSettings {
  std::string label;
  // Either a page of the application's own content ("splashscreen.html") or an absolute
  // URL ("https://..."). Anything with a "scheme:" prefix counts as a URL.
  std::string content;
  std::string title;
  int width = 800, height = 600;          // inner size, logical pixels
  int min_width = 0, min_height = 0;      // 0: no minimum
  bool center = false;
  bool visible = true;
  std::vector<InitScript> init_scripts;
  PageLoadHandler on_page_load;
};

// A window by its label. Cheap to copy and usable from any thread: off the UI thread each call
// is posted there and answers true. On the UI thread a call on a window that has closed does
// nothing and answers false. Every action is best effort.
class Window {
 public:
  Window(AppHandle app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  const AppHandle& app() const { return app_; }
  bool show() const;
  bool set_focus() const;
  bool close() const;
  bool eval(const std::string& script) const { return app_.eval(label_, script); }

 private:
  AppHandle app_;
  std::string label_;
};

}  // namespace webview
