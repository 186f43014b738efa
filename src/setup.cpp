#include "src/setup.h"

#include <fmt/format.h>

#include <chrono>

#include "build-settings/build_settings.h"
#include "platform/runtime/runtime.h"
#include "platform/url/url.h"
#include "platform/webview/menu.h"
#include "src/menu.h"
#include "src/server/mod.h"
#include "src/settings.h"

namespace shell {
namespace {

webview::WindowSettings velmot_window(std::string label, std::string content) {
  webview::WindowSettings s;
  s.label = std::move(label);
  s.content = std::move(content);
  s.title = "Velmot";
  s.width = 1440;
  s.height = 900;
  s.min_width = 800;
  s.min_height = 600;
  return s;
}

}  // namespace

std::string page_script(std::string_view token, uint16_t port) {
  return fmt::format(
      "window.__IS_DESKTOP__=true;window.__DESKTOP_WS_SECRET__='{}';window.__DESKTOP_WS_URL__='ws://localhost:{}';",
      token, port);
}

std::string_view dashboard_origin(const json::Value& settings) {
  if (settings.is_object()) {
    auto it = settings.find(settings::kStagingMode);
    if (it != settings.end() && it->is_boolean() && it->get<bool>()) return build_settings::staging_origin;
  }
  return build_settings::dashboard_origin;
}

void on_main_page_load(const webview::Window& window, webview::PageLoad event) {
  if (event != webview::PageLoad::finished) return;
  window.show();
  window.set_focus();
  if (auto splash = window.app().get_window("splashscreen")) splash->close();
}

void splash_timeout_task(webview::AppHandle app) {
  runtime::run_after(std::chrono::seconds(20), [app = std::move(app)] {
    if (auto splash = app.get_window("splashscreen")) splash->eval(kSplashTimeoutScript);
  });
}

vel::Status setup_hook(const webview::AppHandle& app, HookState state) {
  auto menu = build_menu();
  if (!menu) return std::unexpected(menu.error());
  if (auto r = app.set_menu(std::move(*menu)); !r) return r;

  auto splash = velmot_window("splashscreen", "splashscreen.html");
  splash.center = true;
  if (!build_settings::splash_probe_script.empty())
    splash.init_scripts.push_back({std::string(build_settings::splash_probe_script), {}});
  if (auto r = app.build_window(std::move(splash)); !r) return std::unexpected(r.error());

  const std::string script = page_script(state.page_script_token, state.port);
  state.page_script_token.clear();

  runtime::spawn([app] { splash_timeout_task(app); });

  const std::string_view origin = dashboard_origin(settings::read_settings(app));
  auto url = url::parse(origin);
  if (!url) return vel::fail(fmt::format("invalid dashboard origin {}: {}", origin, url.error().message));

  auto main = velmot_window("main", url->href());
  // The token goes only to documents of the dashboard's own origins, never to a page of
  // another site that the window is navigated to.
  main.init_scripts.push_back({script,
                               {std::string(build_settings::dashboard_origin),
                                std::string(build_settings::staging_origin),
                                std::string(build_settings::development_origin)}});
  main.visible = false;
  main.on_page_load = on_main_page_load;
  if (auto r = app.build_window(std::move(main)); !r) return std::unexpected(r.error());

  runtime::spawn([app, token = std::move(state.server_token), port = state.port]() mutable {
    server::start(server::App([app](int status) { app.exit(status); }), std::move(token), port);
  });
  return vel::ok();
}

}  // namespace shell
