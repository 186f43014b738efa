#include "platform/webview/app.h"

#include <glib-unix.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/common/user_dirs.h"
#include "platform/json/json.h"
#include "platform/process/process.h"
#include "platform/runtime/runtime.h"
#include "platform/webview/core.h"
#include "platform/webview/groups.h"
#include "platform/webview/path.h"

namespace webview {
namespace detail {

WindowState* AppCore::find_window(const std::string& label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

WindowState* AppCore::find_window(WebKitWebView* view) {
  for (auto& [label, w] : windows)
    if (w->view == view) return w.get();
  return nullptr;
}

void AppCore::post(std::function<void()> task) {
  if (on_ui_thread()) {
    task();
    return;
  }
  // Queued for the loop even while no thread runs the main context: GLib's own invoke would
  // then run it on the caller's thread, and touch GTK from there before the loop starts or
  // while the application ends. A task posted once the loop has ended never runs.
  gobj::idle_once(G_PRIORITY_DEFAULT, std::move(task));
}

template <class T>
T AppCore::ask(std::function<T()> task, T fallback) {
  if (on_ui_thread()) return task();
  auto answer = std::make_shared<std::optional<T>>();  // under ask_mutex
  {
    std::lock_guard lock(ask_mutex);
    if (loop == Loop::ended) return fallback;
  }
  // Posted, so an ask made before the loop starts is answered once it runs, and one made while
  // it ends never runs and is let go by the end.
  post([self = shared_from_this(), answer, task = std::move(task)] {
    T value = task();
    std::lock_guard lock(self->ask_mutex);
    *answer = std::move(value);
    self->ask_done.notify_all();
  });
  std::unique_lock lock(ask_mutex);
  ask_done.wait(lock, [&] { return answer->has_value() || loop == Loop::ended; });
  return answer->has_value() ? std::move(**answer) : fallback;
}

void AppCore::set_loop(Loop state) {
  std::lock_guard lock(ask_mutex);
  loop = state;
  ask_done.notify_all();
}

bool AppCore::with_window(const std::string& label, std::function<void(AppCore&, WindowState&)> action) {
  if (!on_ui_thread()) {
    post([self = shared_from_this(), label, action = std::move(action)] {
      if (auto* w = self->find_window(label)) action(*self, *w);
    });
    return true;
  }
  auto* w = find_window(label);
  if (!w) return false;
  action(*this, *w);
  return true;
}

namespace {

// All of the web views' own data (cookies, local storage, caches) goes under the application's
// data and cache folders of the bundle id, next to its other per-user files; both are the
// user's alone, since the session cookies are credentials. One context per process: the engine
// keeps its scheme handlers for the life of the process.
WebKitWebContext* web_context_for(const std::string& bundle_id) {
  static WebKitWebContext* context = nullptr;
  if (context) return context;
  auto data = path::directory("appData", bundle_id);
  auto cache = path::directory("appCache", bundle_id);
  if (!data || !cache) return context = webkit_web_context_get_default();
  for (const auto& dir : {*data, *cache})
    if (auto made = vel::make_private_dir(dir); !made) runtime::write_line(runtime::Stream::err, made.error().message);
  auto manager = gobj::adopt(webkit_website_data_manager_new("base-data-directory", data->c_str(),
                                                             "base-cache-directory", cache->c_str(), nullptr));
  context = webkit_web_context_new_with_website_data_manager(manager.get());
  const std::string cookies = *data + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context), cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return context;
}

void spawn_self() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) {
    runtime::write_line(runtime::Stream::err, "restart failed: cannot find the executable");
    return;
  }
  path[n] = 0;
  // The new instance keeps our streams; this one exits right after, so the system reaps it.
  if (auto started = process::start({path, {}, std::nullopt, std::nullopt}); !started)
    runtime::write_line(runtime::Stream::err, "restart failed: " + started.error().message);
}

// A logout, `systemctl --user stop`, Ctrl+C or a closed terminal end the application as its
// own exit does, so that every plug-in's exit work runs (a partial update's file goes with it).
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};
std::vector<guint> g_signal_sources;  // touched on the UI thread only

void end_on_signals(AppCore& core) {
  for (int sig : kEndingSignals) {
    g_signal_sources.push_back(g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          static_cast<AppCore*>(data)->request_exit(0, false);
          return G_SOURCE_CONTINUE;
        },
        &core));
  }
}

// Once the exit has begun, a further signal ends the process at once: its exit work may be
// what hangs.
void default_signals() {
  for (guint id : g_signal_sources) g_source_remove(id);
  g_signal_sources.clear();
  for (int sig : kEndingSignals) std::signal(sig, SIG_DFL);
}

}  // namespace

void AppCore::request_exit(int status, bool restart) {
  post([self = shared_from_this(), status, restart] {
    if (self->exiting.exchange(true)) return;
    default_signals();
    self->exit_status = status;
    AppHandle app = self->handle();
    for (auto& plugin : self->plugins)
      if (plugin.on_exit) plugin.on_exit(app);
    if (restart) spawn_self();
    gtk_main_quit();
  });
}

void AppCore::eval_in(WindowState& window, const std::string& script) {
  webkit_web_view_evaluate_javascript(window.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void AppCore::emit(const std::string* window_label, const std::string& event, const nlohmann::json& payload) {
  const std::string text = json::write_compact(payload);
  post([self = shared_from_this(), label = window_label ? std::optional<std::string>(*window_label) : std::nullopt,
        event, text] {
    for (auto& [l, w] : self->windows) {
      if (label && l != *label) continue;
      auto it = w->listeners.find(event);
      if (it == w->listeners.end() || it->second.empty()) continue;
      self->deliver(*w, event, it->second, text);
    }
  });
}

void AppCore::deliver(WindowState& w, const std::string& event, const std::set<uint64_t>& ids,
                      const std::string& payload) {
  // A document that has made no call yet holds no callbacks, and its secret is not known.
  if (w.secret.empty()) return;
  nlohmann::json id_list = nlohmann::json::array();
  for (auto id : ids) id_list.push_back(id);
  const std::string message =
      "[" + json::write_compact(nlohmann::json(event)) + "," + json::write_compact(id_list) + "," + payload + "]";
  // Run in the framework's own world, which hands it to the page only when the document showing
  // now is the one this secret belongs to: the engine may have committed the next document
  // before we hear of it. The values go as arguments, which spares any escaping into script text.
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "secret", "s", w.secret.c_str());
  g_variant_dict_insert(&args, "message", "s", message.c_str());
  webkit_web_view_call_async_javascript_function(w.view, "deliverIfOurs(secret, message);", -1,
                                                 g_variant_dict_end(&args), delivery_world, nullptr, nullptr,
                                                 nullptr, nullptr);
}

uint32_t AppCore::add_resource(std::shared_ptr<Resource> resource, const std::string& owner) {
  resource->owner = owner;
  while (next_resource == 0 || resources.contains(next_resource)) ++next_resource;
  const uint32_t rid = next_resource++;
  resources.emplace(rid, std::move(resource));
  return rid;
}

void AppCore::end_document(WindowState& w) {
  w.ended_secret = std::exchange(w.secret, {});
  w.listeners.clear();
  w.app_listeners.clear();
  const uint64_t gone = std::exchange(w.document, next_document++);
  AppHandle app = handle();
  for (auto& plugin : plugins)
    if (plugin.on_document_end) plugin.on_document_end(app, gone);
}

void AppCore::drop_resources(const std::string& owner) {
  std::erase_if(resources, [&](const auto& entry) { return entry.second->owner == owner; });
}

}  // namespace detail

// ---- AppHandle ----

void AppHandle::exit(int status) const {
  if (core_) core_->request_exit(status, false);
}
void AppHandle::restart() const {
  if (core_) core_->request_exit(0, true);
}
void AppHandle::emit(const std::string& event, const nlohmann::json& payload) const {
  if (core_) core_->emit(nullptr, event, payload);
}
void AppHandle::emit_to(const std::string& window_label, const std::string& event,
                        const nlohmann::json& payload) const {
  if (core_) core_->emit(&window_label, event, payload);
}

bool AppHandle::eval(const std::string& window_label, const std::string& script) const {
  return core_ && core_->with_window(window_label, [script](detail::AppCore& core, detail::WindowState& w) {
    core.eval_in(w, script);
  });
}

void AppHandle::deliver_to_document(uint64_t document, const std::string& event, uint64_t callback_id,
                                    const nlohmann::json& payload) const {
  if (!core_) return;
  core_->post([core = core_, document, event, callback_id, text = json::write_compact(payload)] {
    for (auto& [label, w] : core->windows)
      if (w->document == document) return core->deliver(*w, event, {callback_id}, text);
  });
}

void AppHandle::eval_all(const std::string& script) const {
  if (!core_) return;
  core_->post([core = core_, script] {
    for (auto& [label, w] : core->windows) core->eval_in(*w, script);
  });
}

bool AppHandle::has_window(const std::string& window_label) const {
  if (!core_) return false;
  return core_->ask<bool>([core = core_, window_label] { return core->find_window(window_label) != nullptr; }, false);
}

std::optional<Window> AppHandle::get_window(const std::string& window_label) const {
  if (!has_window(window_label)) return std::nullopt;
  return Window(*this, window_label);
}

vel::Result<Window> AppHandle::build_window(WindowSettings settings) const {
  if (!core_ || !core_->on_ui_thread()) return vel::fail("windows are built on the UI thread");
  return detail::build_window(*core_, std::move(settings));
}

vel::Status AppHandle::set_menu(Menu menu) const {
  if (!core_ || !core_->on_ui_thread()) return vel::fail("the menu is set on the UI thread");
  for (auto& submenu : menu.submenus)
    for (auto& item : submenu.items)
      if (item.kind == MenuItem::Kind::normal && !item.accelerator.empty())
        if (auto a = parse_accelerator(item.accelerator); !a) return std::unexpected(a.error());
  core_->app_menu = std::move(menu);
  for (auto& [label, w] : core_->windows) detail::install_menu(*core_, *w);
  return vel::ok();
}

namespace {
vel::Result<std::filesystem::path> app_dir(const std::string& id, std::optional<std::filesystem::path> base,
                                           const char* missing) {
  if (!base || id.empty()) return vel::fail(missing);
  return *base / id;
}
}  // namespace

vel::Result<std::filesystem::path> AppHandle::app_data_dir() const {
  return app_dir(core_ ? core_->context.identifier : "", vel::user_data_dir(), "no app data dir");
}
vel::Result<std::filesystem::path> AppHandle::app_cache_dir() const {
  return app_dir(core_ ? core_->context.identifier : "", vel::user_cache_dir(), "no app cache dir");
}

const Context& AppHandle::context() const { return core_->context; }

// ---- Window ----

bool Window::show() const {
  return app_.core_ && app_.core_->with_window(label_, [](detail::AppCore&, detail::WindowState& w) {
    gtk_widget_show_all(w.window);
  });
}
bool Window::set_focus() const {
  return app_.core_ && app_.core_->with_window(label_, [](detail::AppCore&, detail::WindowState& w) {
    gtk_window_present(GTK_WINDOW(w.window));
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
  });
}
bool Window::close() const { return app_.core_ && app_.core_->with_window(label_, detail::close_window); }

// ---- Builder ----

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::on_menu_event(MenuHandler handler) {
  menu_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(CommandTable table) {
  invoke_handler_ = std::move(table);
  return *this;
}
Builder& Builder::trust_certificate(std::string pem_path, std::string host) {
  trusted_.emplace_back(std::move(pem_path), std::move(host));
  return *this;
}

vel::Status Builder::run(Context context) {
  if (!gtk_init_check(nullptr, nullptr)) return vel::fail("cannot open a display (gtk_init_check failed)");
  auto core = std::make_shared<detail::AppCore>();
  core->context = std::move(context);
  core->plugins = detail::builtin_plugins(*core);
  for (auto& p : plugins_) core->plugins.push_back(std::move(p));
  core->setup = std::move(setup_);
  core->menu_handler = std::move(menu_handler_);
  core->invoke_handler = std::move(invoke_handler_);
  core->trusted = std::move(trusted_);
  core->ui_thread = std::this_thread::get_id();

  core->web_context = detail::web_context_for(core->context.identifier);
  for (auto& [pem, host] : core->trusted) {
    gobj::Error error;
    auto cert = gobj::adopt(g_tls_certificate_new_from_file(pem.c_str(), error.out()));
    if (!cert) {
      core->set_loop(detail::AppCore::Loop::ended);  // it never runs: no ask waits for it
      return vel::fail("cannot read certificate " + pem + ": " + error.message());
    }
    webkit_web_context_allow_tls_certificate_for_host(core->web_context, cert.get(), host.c_str());
  }
  detail::register_schemes(*core);
  detail::watch_theme(*core);

  std::optional<vel::Error> hook_error;
  gobj::idle_once(G_PRIORITY_HIGH, [core, hook_error = &hook_error] {
    AppHandle app = core->handle();
    for (auto& plugin : core->plugins)
      if (plugin.on_start) plugin.on_start(app);
    if (core->setup) {
      if (auto r = core->setup(app); !r) {
        *hook_error = r.error();
        core->exiting = true;
        gtk_main_quit();
      }
    }
  });

  detail::end_on_signals(*core);
  core->set_loop(detail::AppCore::Loop::running);
  gtk_main();
  core->set_loop(detail::AppCore::Loop::ended);
  detail::default_signals();

  // Close what is left so the web processes end with us.
  while (!core->windows.empty()) detail::close_window(*core, *core->windows.begin()->second);
  detail::release_schemes();
  core->pending.clear();
  if (hook_error) return vel::fail("setup hook failed: " + hook_error->message);
  if (core->exit_status != 0) {
    std::fflush(nullptr);
    std::exit(core->exit_status);
  }
  return vel::ok();
}

}  // namespace webview
