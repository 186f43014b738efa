#pragma once
// A real application on a real WebKit web view (run under tests/e2e/with_xvfb.sh), driven by test pages that
// report back through the bridge itself: a page calls "plugin:test|report" with any JSON value
// and "plugin:test|done" when its scenario is over, which ends the event loop.
//
//   Harness h;
//   h.assets["/index.html"] = "<script>...</script>";
//   h.grant("plugin:test|report", {Harness::local()});
//   h.run([](const webview::AppHandle& app) { return app.build_window({...}).transform([](auto&&){}); });
//   EXPECT_EQ(h.reports[0], ...);
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/acl/acl.h"
#include "platform/webview/app.h"

namespace webview_test {

class MapAssets : public webview::AssetTable {
 public:
  std::map<std::string, std::string> files;
  std::optional<webview::Asset> serve(std::string_view path) const override {
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    const bool png = it->first.ends_with(".png");
    return webview::Asset{it->second, png ? "image/png" : "text/html"};
  }
};

// Serves fixed pages over plain HTTP on 127.0.0.1 (any path not in the map: 404), one request
// per connection. Enough for remote pages in a web view.
class PageServer {
 public:
  std::map<std::string, std::string> pages;

  PageServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(fd_, 16);
  }
  ~PageServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  void start() {
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) break;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, size_t(n));
        }
        auto sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
        std::string path = sp1 == std::string::npos ? "/" : request.substr(sp1 + 1, sp2 - sp1 - 1);
        if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
        auto it = pages.find(path);
        std::string body = it == pages.end() ? "not found" : it->second;
        std::string head = std::string("HTTP/1.1 ") + (it == pages.end() ? "404 Not Found" : "200 OK") +
                           "\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
        std::string all = head + body;
        (void)!write(c, all.data(), all.size());
        close(c);
      }
    });
  }
  std::string origin(const char* host = "127.0.0.1") const { return "http://" + std::string(host) + ":" + std::to_string(port); }
  int port = 0;

 private:
  int fd_ = -1;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

class Harness {
 public:
  MapAssets* assets_ = nullptr;
  std::map<std::string, std::string>& assets;
  std::vector<nlohmann::json> reports;  // UI thread only while running
  acl::AuthorityData data;
  webview::Builder builder;
  std::vector<webview::Plugin> extra_plugins;
  webview::CommandTable app_table;
  int dones_needed = 1;  // how many pages must call done before the loop ends
  std::vector<std::string> reserved_window_labels;
  nlohmann::json plugin_config = nlohmann::json::object();  // the context's plug-in settings

  Harness() : assets_(new MapAssets), assets(assets_->files), shared_assets_(assets_) {}

  static acl::GrantContext local() { return acl::LocalContext{}; }
  static acl::GrantContext remote(const std::string& origin) {
    return acl::RemoteContext{url::UrlPattern::compile(origin).value()};
  }
  // Grants `key` to the window `window` in each of `contexts`.
  void grant(const std::string& key, std::vector<acl::GrantContext> contexts, const std::string& window = "main") {
    for (auto& context : contexts)
      data.grants[key].push_back(acl::GrantEntry{context, {url::Glob::compile(window).value()}, {}, std::nullopt});
  }
  void grant_app(const std::string& name, std::vector<acl::GrantContext> contexts, const std::string& window = "main") {
    data.app_commands.push_back(name);
    for (auto& context : contexts)
      data.app_command_grants.push_back(acl::GrantEntry{context, {url::Glob::compile(window).value()}, {}, std::nullopt});
  }

  // Runs the application until a page calls plugin:test|done (or 180 s pass, which fails).
  void run(webview::SetupHook setup) {
    webview::Context context;
    context.identifier = "com.example.webview-test";
    context.package = {"WebviewTest", "1.2.3", "", "webview-test"};
    context.assets = shared_assets_;
    for (auto& p : extra_plugins) context.page_api_plugins.push_back(p.name);
    context.authority = acl::Authority::create(std::move(data)).value();
    context.reserved_window_labels = reserved_window_labels;
    context.plugin_config = plugin_config;
    builder.plugin(webview::Plugin{.name = "test", .commands = [this](webview::Invoke& call) {
      if (call.command == "report") {
        reports.push_back(std::get<nlohmann::json>(call.payload));
        call.responder.resolve(nullptr);
        return true;
      }
      if (call.command == "done") {
        call.responder.resolve(nullptr);
        if (--dones_needed == 0) call.app.exit(0);
        return true;
      }
      return false;
    }});
    for (auto& p : extra_plugins) builder.plugin(p);
    if (app_table) builder.invoke_handler(app_table);
    // This scenario's own limit: left on the default context, it would cut a later scenario of
    // the same process short.
    guint watchdog = 0;
    builder.setup([setup, &watchdog](const webview::AppHandle& app) {
      watchdog = g_timeout_add_seconds(180, [](gpointer data) -> gboolean {
        ADD_FAILURE() << "the scenario did not finish within 180 s";
        *static_cast<guint*>(data) = 0;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      }, &watchdog);
      return setup(app);
    });
    auto result = builder.run(std::move(context));
    if (watchdog) g_source_remove(watchdog);
    ASSERT_TRUE(result) << result.error().message;
  }

  // A page that runs `body` (an async function body with `D` = __DESKTOP__ and `report(v)`), then
  // reports any exception and calls done.
  static std::string page(const std::string& body, bool finish = true) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>\n"
           "const D = window.__DESKTOP__;\n"
           "const report = (v) => D.core.invoke('plugin:test|report', v);\n"
           "(async () => {\n" + body + "\n})().catch((e) => report({exception: String(e)}))" +
           (finish ? ".then(() => D.core.invoke('plugin:test|done'))" : "") + ";\n</script></body></html>";
  }

 private:
  std::shared_ptr<const webview::AssetTable> shared_assets_;
};

inline webview::WindowSettings window(std::string label, std::string content, bool visible = true) {
  webview::WindowSettings s;
  s.label = std::move(label);
  s.content = std::move(content);
  s.title = "test";
  s.visible = visible;
  return s;
}

inline vel::Status built(vel::Result<webview::Window> w) {
  if (!w) return std::unexpected(w.error());
  return vel::ok();
}

}  // namespace webview_test
