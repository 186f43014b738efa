// Windows: page-load callbacks, origin-limited start-up scripts, and the life of the loop.
#include "platform/runtime/runtime.h"
#include "tests/webview/fixture.h"

namespace webview_test {
namespace {

using nlohmann::json;

// One window walks through three origins that share a host or a port with the one its script
// is meant for; only that exact origin runs it.
TEST(Window, InitScriptsKeepToTheirOriginAndLoadsAreReported) {
  PageServer one, two;
  Harness h;
  const std::string a = one.origin("127.0.0.1"), b = two.origin("127.0.0.1"), c = one.origin("localhost");
  for (auto key : {"plugin:test|report", "plugin:test|done"}) h.grant(key, {Harness::remote(a), Harness::remote(b), Harness::remote(c)});
  auto step = [](const std::string& next) {
    return Harness::page("report({at: location.origin, mark: window.__MARK__ === undefined ? null : window.__MARK__});" +
                             (next.empty() ? "" : "addEventListener('load', () => setTimeout(() => { location.href = '" + next + "'; }, 0)); await new Promise(() => {});"),
                         next.empty());
  };
  one.pages["/last"] = step("");
  one.pages["/"] = step(b + "/");
  two.pages["/"] = step(c + "/last");
  one.start();
  two.start();

  std::vector<std::string> main_loads;
  h.run([&](const webview::AppHandle& app) -> vel::Status {
    auto s = window("main", a + "/", false);
    s.init_scripts.push_back({"window.__MARK__ = location.origin;", {a}});
    s.on_page_load = [&](const webview::Window& w, webview::PageLoad e) {
      main_loads.push_back(w.label() + (e == webview::PageLoad::started ? ":started" : ":finished"));
    };
    return built(app.build_window(std::move(s)));
  });

  const std::vector<json> expected = {
      {{"at", a}, {"mark", a}}, {{"at", b}, {"mark", nullptr}}, {{"at", c}, {"mark", nullptr}}};
  EXPECT_EQ(json(h.reports), json(expected));
  // The last page calls `done` while loading; its finish may or may not be seen.
  ASSERT_GE(main_loads.size(), 5u) << json(main_loads).dump();
  EXPECT_EQ(std::vector<std::string>(main_loads.begin(), main_loads.begin() + 5),
            (std::vector<std::string>{"main:started", "main:finished", "main:started", "main:finished", "main:started"}));
}

// A load that fails never finishes for the callback, nor does the error page shown for it
// (which has an opaque origin: the bridge refuses it). The error page is left through a
// start-up script that runs in it, to a page that ends the test.
TEST(Window, FailedLoadsDoNotFinish) {
  const int closed_port = PageServer().port;  // listened on, then closed: connections are refused
  const std::string origin = "http://127.0.0.1:" + std::to_string(closed_port);
  PageServer server;
  server.pages["/"] = Harness::page("");
  server.start();
  Harness h;
  h.grant("plugin:test|done", {Harness::remote(server.origin())}, "broken");
  std::vector<std::string> loads;
  h.run([&](const webview::AppHandle& app) {
    auto broken = window("broken", origin + "/", false);
    broken.init_scripts.push_back(
        {"addEventListener('load', () => { if (document.title === 'Page not loaded') location.href = '" +
             server.origin() + "/'; });",
         {}});
    broken.on_page_load = [&](const webview::Window&, webview::PageLoad e) {
      loads.push_back(e == webview::PageLoad::started ? "started" : "finished");
    };
    return built(app.build_window(std::move(broken)));
  });
  ASSERT_GE(loads.size(), 2u);
  EXPECT_EQ(loads[0], "started");
  EXPECT_EQ(loads[1], "started");
}

// Closing the last window ends the loop; a hidden window counts as open. Lookups from another
// thread see the windows as they are.
TEST(Window, ClosingTheLastWindowEndsTheApplication) {
  Harness h;
  h.assets["/index.html"] = "<p>idle</p>";
  std::atomic<int> step = 0;
  std::vector<std::string> seen;
  std::mutex m;
  h.run([&](const webview::AppHandle& app) -> vel::Status {
    if (auto r = app.build_window(window("hidden", "index.html", false)); !r) return std::unexpected(r.error());
    if (auto r = app.build_window(window("shown", "index.html")); !r) return std::unexpected(r.error());
    if (app.build_window(window("shown", "index.html"))) return vel::fail("a second window of one label was built");
    runtime::spawn([app, &seen, &m] {
      auto note = [&](std::string s) { std::lock_guard l(m); seen.push_back(std::move(s)); };
      note(app.has_window("hidden") && app.has_window("shown") && !app.has_window("nope") ? "all there" : "missing");
      app.get_window("shown")->close();
      while (app.has_window("shown")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      note(app.has_window("hidden") ? "hidden stays" : "hidden gone");
      app.get_window("hidden")->close();
    });
    return vel::ok();
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"all there", "hidden stays"}));
}

TEST(Menu, AcceleratorTexts) {
  struct Case { const char* text; bool ok; unsigned key; unsigned mods; };
  const Case cases[] = {
      {"CmdOrCtrl+Z", true, GDK_KEY_z, GDK_CONTROL_MASK},
      {"CmdOrCtrl+Shift+Z", true, GDK_KEY_z, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
      {"Alt+F4", true, GDK_KEY_F4, GDK_MOD1_MASK},
      {"Ctrl++", true, GDK_KEY_plus, GDK_CONTROL_MASK},
      {"Shift+", false, 0, 0},
      {"Hyper+Z", false, 0, 0},
      {"CmdOrCtrl+NoSuchKey", false, 0, 0},
  };
  for (auto& c : cases) {
    auto a = webview::parse_accelerator(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (a) {
      EXPECT_EQ(a->key, c.key) << c.text;
      EXPECT_EQ(a->modifiers, c.mods) << c.text;
    }
  }
  EXPECT_EQ(webview::MenuItem::normal("x", "X", true, "Hyper+Z").error().message,
            "invalid accelerator `Hyper+Z`: unknown modifier `Hyper`");
}

}  // namespace
}  // namespace webview_test
