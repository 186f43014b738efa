#pragma once
// The handle to the running application: cheap to copy, usable from any thread. Work that
// touches GTK or WebKit is posted to the UI thread; the calls below never block on it unless
// they say so.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/error.h"

namespace webview {

struct Context;
struct WindowSettings;
struct Menu;
class Window;
namespace detail {
struct AppCore;  // owned by the Application (app.cpp)
}

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  // Ends the event loop; the process then exits with `status` (plug-in exit hooks run first).
  void exit(int status) const;
  // Starts a new instance of this executable and exits this one.
  void restart() const;

  // Emits a page event to every listener in every web view, or in one window's web views.
  void emit(const std::string& event, const nlohmann::json& payload) const;
  void emit_to(const std::string& window_label, const std::string& event, const nlohmann::json& payload) const;

  // Evaluates a script in a window's web view; false when no such window exists.
  // Best effort: script errors are ignored.
  bool eval(const std::string& window_label, const std::string& script) const;
  // Hands `payload` to the page callback `callback_id` (made by
  // __DESKTOP_INTERNALS__.transformCallback) of the document `document` (Invoke::document), and
  // to no other document: once the window has moved on, even by a commit not yet seen here, the
  // event is dropped, so that no later page of the window learns anything under an old id.
  void deliver_to_document(uint64_t document, const std::string& event, uint64_t callback_id,
                           const nlohmann::json& payload) const;
  // Evaluates a script in every web view of the application; a failure in one does not keep
  // the others from it.
  void eval_all(const std::string& script) const;
  // Whether a window with that label exists now (asks the UI thread and waits for the answer
  // when called from another thread).
  bool has_window(const std::string& window_label) const;
  // The window of that label, if it exists now (same waiting rule as has_window).
  std::optional<Window> get_window(const std::string& window_label) const;

  // UI thread only (the start-up hook, menu and page-load callbacks, synchronous commands):
  // builds a window with its web view, and sets the menu that every window shows.
  vel::Result<Window> build_window(WindowSettings settings) const;
  vel::Status set_menu(Menu menu) const;

  // Per-user directories named after the bundle identifier: $XDG_DATA_HOME/<id> (when that is
  // absolute, else $HOME/.local/share/<id>, else the password database's home) and the same
  // for $XDG_CACHE_HOME / .cache. Errors: "no app data dir", "no app cache dir".
  vel::Result<std::filesystem::path> app_data_dir() const;
  vel::Result<std::filesystem::path> app_cache_dir() const;

  const Context& context() const;

  explicit operator bool() const { return static_cast<bool>(core_); }

 private:
  friend class Window;
  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace webview
