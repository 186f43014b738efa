#pragma once
// The framework's internal state. Everything below `ui` belongs to the UI thread; the rest is
// fixed once the event loop runs, or atomic.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview/app.h"
#include "platform/webview/gobject.h"

namespace webview::detail {

// Something a page made and holds by id (an image, a menu or menu item, a tray icon).
struct Resource {
  virtual ~Resource() = default;
  std::string owner;  // label of the web view that made it: only that one may use or close it
};

struct MenuNode;

struct WindowState {
  std::string label;
  GtkWidget* window = nullptr;  // owned by GTK; destroyed on close
  WebKitWebView* view = nullptr;
  gobj::Ptr<GtkAccelGroup> accel;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  PageLoadHandler on_page_load;
  bool load_failed = false;      // the current load failed, or shows the error page of one
  bool error_page_next = false;  // the next load is the error page of a failed one
  // Page-event listeners admitted through the bridge: event name -> handler ids in the page.
  // Cleared whenever a new document commits.
  std::map<std::string, std::set<uint64_t>> listeners;
  std::map<std::string, std::set<uint64_t>> app_listeners;  // application events, same life
  std::shared_ptr<MenuNode> window_menu;  // a page's menu for this window only
  std::string created_by;  // for windows that a page created: the creating web view
  uint64_t document = 0;   // the document shown now; a new number at every committed load
  // The secret of `document`, from its first bridge call: deliveries carry it, and the document
  // that runs them drops those without its own (see js/delivery_world.js).
  std::string secret;
  std::string ended_secret;  // the document before: a late call of its own does not teach it
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  Context context;
  std::vector<Plugin> plugins;  // the framework's own first, then the registered ones
  SetupHook setup;
  MenuHandler menu_handler;
  CommandTable invoke_handler;
  std::vector<std::pair<std::string, std::string>> trusted;
  std::thread::id ui_thread;
  // The event loop's life. The UI thread sets it under `ask_mutex` and reads it freely; other
  // threads read it under the lock: an asker waits on `ask_done` for its answer or for the end,
  // after which no answer can come.
  enum class Loop { not_started, running, ended };
  Loop loop = Loop::not_started;
  std::mutex ask_mutex;
  std::condition_variable ask_done;
  std::atomic<bool> exiting = false;
  int exit_status = 0;

  // UI thread only.
  WebKitWebContext* web_context = nullptr;
  std::optional<Menu> app_menu;
  std::map<std::string, std::unique_ptr<WindowState>> windows;
  std::map<uint64_t, gobj::Ptr<WebKitURISchemeRequest>> pending;  // bridge calls awaiting an answer
  uint64_t next_request = 1;
  uint64_t next_document = 1;
  std::map<uint32_t, std::shared_ptr<Resource>> resources;
  uint32_t next_resource = 1;
  std::shared_ptr<MenuNode> page_app_menu;  // a page's menu for every window, over app_menu

  AppHandle handle() { return AppHandle(shared_from_this()); }
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread; }
  WindowState* find_window(const std::string& label);
  WindowState* find_window(WebKitWebView* view);

  // Runs `task` on the UI thread: at once when called there, else posted to the main context.
  void post(std::function<void()> task);
  // Runs `task` on the UI thread and waits for its answer; `fallback` once the loop has ended
  // (an ask made before the loop starts waits for it).
  template <class T>
  T ask(std::function<T()> task, T fallback);
  void set_loop(Loop state);
  // Runs `action` on the window `label`. Off the UI thread it is posted and counts as done
  // (a window gone by then is skipped); on it, a missing window answers false.
  bool with_window(const std::string& label, std::function<void(AppCore&, WindowState&)> action);

  void request_exit(int status, bool restart);
  void emit(const std::string* window_label, const std::string& event, const nlohmann::json& payload);
  void eval_in(WindowState& window, const std::string& script);
  // Hands a page event to the handler ids of one web view (UI thread).
  void deliver(WindowState& window, const std::string& event, const std::set<uint64_t>& ids, const std::string& payload);

  uint32_t add_resource(std::shared_ptr<Resource> resource, const std::string& owner);
  // The resource `rid` of type T made by `caller`; fails with a text naming what is wrong.
  template <class T>
  vel::Result<std::shared_ptr<T>> resource(uint32_t rid, const std::string& caller, const char* kind);
  // Frees what a web view made (its window has gone).
  void drop_resources(const std::string& owner);
  // The window's document has gone: its listeners are dropped and every plug-in ends what it
  // started. The window then shows a new document, without ids.
  void end_document(WindowState& window);
};

template <class T>
vel::Result<std::shared_ptr<T>> AppCore::resource(uint32_t rid, const std::string& caller, const char* kind) {
  auto it = resources.find(rid);
  if (it == resources.end()) return vel::fail("resource " + std::to_string(rid) + " does not exist or has been closed");
  if (it->second->owner != caller)
    return vel::fail("resource " + std::to_string(rid) + " belongs to another web view");
  auto typed = std::dynamic_pointer_cast<T>(it->second);
  if (!typed) return vel::fail("resource " + std::to_string(rid) + " is not " + kind);
  return typed;
}

// window.cpp
vel::Result<Window> build_window(AppCore& core, WindowSettings settings);
void close_window(AppCore& core, WindowState& window);
void install_menu(AppCore& core, WindowState& window);
// page_menu.cpp: the menu bar or pop-up of a page's menu; every window again after a change.
GtkWidget* build_page_menubar(AppCore& core, WindowState& window, const MenuNode& menu);
GtkWidget* build_page_popup(AppCore& core, WindowState& window, const MenuNode& menu);
void refresh_menus(AppCore& core);
// menu.cpp
GtkWidget* build_menubar(AppCore& core, WindowState& window, const Menu& menu);
// schemes.cpp
inline constexpr const char* local_scheme = "app";
inline constexpr const char* bridge_scheme = "ipc";
inline constexpr const char* local_origin = "app://localhost";
void register_schemes(AppCore& core);
void release_schemes();
void finish_call(AppCore& core, uint64_t request_id, bool ok, const nlohmann::json& value);
// page_api.cpp
std::vector<std::string> page_api_scripts(const AppCore& core, const std::string& window_label);
// The start-up script of `delivery_world`, the script world where every delivery is run.
const char* delivery_world_script();
inline constexpr const char* delivery_world = "desktop-deliveries";
// builtin.cpp: the framework's own plug-ins.
std::vector<Plugin> builtin_plugins(AppCore& core);

}  // namespace webview::detail
