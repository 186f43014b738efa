// Building windows: a GtkWindow holding the application menu bar and one web view.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/json/json.h"
#include "platform/webview/core.h"
#include "platform/webview/groups.h"
#include "platform/webview/image.h"

namespace webview::detail {
namespace {

bool is_url(const std::string& content) {
  auto colon = content.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = content[i];
    if (!(g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  return g_ascii_isalpha(content[0]);
}

// "https://host[:port]" -> the engine's allow-list form "https://host/*" (it cannot name ports).
std::optional<std::string> allow_pattern(const std::string& origin) {
  auto scheme_end = origin.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  std::string host = origin.substr(scheme_end + 3);
  if (host.empty() || host.find('/') != std::string::npos) return std::nullopt;
  if (host.front() != '[') {
    if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  } else if (auto close = host.find(']'); close != std::string::npos) {
    host.resize(close + 1);
  }
  return origin.substr(0, scheme_end) + "://" + host + "/*";
}

vel::Result<gobj::UserScript> make_user_script(const InitScript& script) {
  if (script.origins.empty()) {
    return gobj::UserScript(webkit_user_script_new(script.source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  }
  std::vector<std::string> patterns;
  nlohmann::json exact = nlohmann::json::array();
  for (auto& origin : script.origins) {
    auto pattern = allow_pattern(origin);
    if (!pattern) return vel::fail("invalid script origin " + origin);
    patterns.push_back(*pattern);
    exact.push_back(origin);
  }
  std::vector<const char*> list;
  for (auto& p : patterns) list.push_back(p.c_str());
  list.push_back(nullptr);
  const std::string source = "if(" + json::write_compact(exact) + ".indexOf(window.location.origin)!==-1){" + script.source + "}";
  return gobj::UserScript(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, list.data(), nullptr));
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& core = *static_cast<AppCore*>(data);
  WindowState* w = core.find_window(view);
  if (!w) return;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      w->load_failed = std::exchange(w->error_page_next, false);
      if (!w->load_failed && w->on_page_load) w->on_page_load(Window(core.handle(), w->label), PageLoad::started);
      break;
    case WEBKIT_LOAD_COMMITTED:
      core.end_document(*w);
      break;
    case WEBKIT_LOAD_FINISHED:
      // A failed load also ends here, and so does the error page shown for it: only a page
      // that really loaded counts as finished.
      if (!w->load_failed && w->on_page_load) w->on_page_load(Window(core.handle(), w->label), PageLoad::finished);
      break;
    default:
      break;
  }
}

// Shows our own error page for a failed load, so that its load is known for what it is.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto& core = *static_cast<AppCore*>(data);
  WindowState* w = core.find_window(view);
  if (!w) return FALSE;
  w->load_failed = true;
  // A load replaced by another one shows nothing.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    return TRUE;
  gobj::Chars message(g_markup_escape_text(error ? error->message : "unknown error", -1));
  const std::string html = std::string("<!doctype html><meta charset=\"utf-8\"><title>Page not loaded</title>"
                                       "<h1>This page could not be loaded</h1><p>") + message.get() + "</p>";
  w->error_page_next = true;
  webkit_web_view_load_alternate_html(view, html.c_str(), uri, nullptr);
  return TRUE;
}

struct DestroyData {
  std::weak_ptr<AppCore> core;
  std::string label;
};

void on_destroy(GtkWidget*, gpointer data) {
  auto* d = static_cast<DestroyData*>(data);
  auto core = d->core.lock();
  if (!core) return;
  auto it = core->windows.find(d->label);
  if (it == core->windows.end()) return;
  core->end_document(*it->second);
  core->windows.erase(it);
  core->drop_resources(d->label);
  emit_app_event(*core, "window-closed", {{"label", d->label}});
  // The last window gone ends the application, unless a hidden one is still waiting to show.
  if (core->windows.empty() && core->loop == AppCore::Loop::running && !core->exiting) core->request_exit(0, false);
}

void set_icon(GtkWindow* window, const Icon& icon) {
  auto pixbuf = to_pixbuf(Image{icon.width, icon.height, icon.rgba});
  if (pixbuf) gtk_window_set_icon(window, pixbuf.get());
}

}  // namespace

void install_menu(AppCore& core, WindowState& w) {
  if (w.menubar) {
    gtk_widget_destroy(w.menubar);
    w.menubar = nullptr;
  }
  if (w.accel) {
    gtk_window_remove_accel_group(GTK_WINDOW(w.window), w.accel.get());
    w.accel.reset();
  }
  const std::shared_ptr<MenuNode> page_menu = w.window_menu ? w.window_menu : core.page_app_menu;
  if (!page_menu && !core.app_menu) return;
  w.accel = gobj::adopt(gtk_accel_group_new());
  gtk_window_add_accel_group(GTK_WINDOW(w.window), w.accel.get());
  w.menubar = page_menu ? build_page_menubar(core, w, *page_menu) : build_menubar(core, w, *core.app_menu);
  gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(w.box), w.menubar, 0);
  gtk_widget_show_all(w.menubar);
}

vel::Result<Window> build_window(AppCore& core, WindowSettings s) {
  if (s.label.empty()) return vel::fail("a window needs a label");
  if (core.find_window(s.label)) return vel::fail("a window labelled `" + s.label + "` already exists");

  auto content = gobj::adopt(webkit_user_content_manager_new());
  std::vector<InitScript> scripts;
  for (auto& source : page_api_scripts(core, s.label)) scripts.push_back({std::move(source), {}});
  for (auto& script : s.init_scripts) scripts.push_back(script);
  for (auto& script : scripts) {
    auto user_script = make_user_script(script);
    if (!user_script) return std::unexpected(user_script.error());
    webkit_user_content_manager_add_script(content.get(), user_script->get());
  }
  gobj::UserScript world_script(webkit_user_script_new_for_world(delivery_world_script(),
                                                                 WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                 delivery_world, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), world_script.get());

  auto w = std::make_unique<WindowState>();
  w->label = s.label;
  w->document = core.next_document++;
  w->on_page_load = std::move(s.on_page_load);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.web_context,
                                         "user-content-manager", content.get(), nullptr));
  // Every commit ends what the document started (connections, listeners, streams), and a page
  // the engine kept in its back/forward cache would come back without being told so, holding
  // dead connections. Without that cache, going back loads the page anew and it starts afresh.
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(w->view), FALSE);
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w->window);
  gtk_window_set_title(window, s.title.c_str());
  gtk_window_set_default_size(window, s.width, s.height);
  if (s.min_width > 0 || s.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = s.min_width;
    geometry.min_height = s.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (s.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  set_icon(window, core.context.default_window_icon);

  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), w->box);

  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), &core);
  g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), &core);
  gobj::connect(w->window, "destroy", G_CALLBACK(on_destroy), DestroyData{core.weak_from_this(), s.label});

  WindowState& state = *w;
  core.windows.emplace(s.label, std::move(w));
  install_menu(core, state);
  watch_window_events(core, state);

  std::string_view page = s.content;
  if (!page.empty() && page.front() == '/') page.remove_prefix(1);
  const std::string uri = is_url(s.content) ? s.content : std::string(local_origin) + "/" + std::string(page);
  webkit_web_view_load_uri(state.view, uri.c_str());
  if (s.visible) {
    gtk_widget_show_all(state.window);
  } else {
    gtk_widget_show_all(state.box);  // realised children, window itself stays hidden
  }
  emit_app_event(core, "window-created", {{"label", s.label}});
  return Window(core.handle(), s.label);
}

void close_window(AppCore&, WindowState& w) {
  gtk_widget_destroy(w.window);  // on_destroy drops the state
}

}  // namespace webview::detail
