#pragma once
// The handle to the running application: cheap to copy, usable from any thread. Work that
// touches GTK or WebKit is posted to the UI thread; the calls below never block on it unless
// they say so.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/common/error.h"

namespace webview {

struct Context;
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
  // Whether a window with that label exists now (asks the UI thread and waits for the answer
  // when called from another thread).
  bool has_window(const std::string& window_label) const;

  // Per-user directories named after the bundle identifier: $XDG_DATA_HOME/<id> (when that is
  // absolute, else $HOME/.local/share/<id>, else the password database's home) and the same
  // for $XDG_CACHE_HOME / .cache. Errors as "no app data dir" style messages.
  vel::Result<std::filesystem::path> app_data_dir() const;
  vel::Result<std::filesystem::path> app_cache_dir() const;

  const Context& context() const;

  explicit operator bool() const { return static_cast<bool>(core_); }

 private:
  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace webview
