// Deliveries stay in their document, on a real web view: a dashboard that streams WebSocket
// messages, an update download's progress and native page events goes, again and again, to a foreign page that puts
// an object of its own under the framework's name (by element id, assignment, `var`, a getter on
// Window.prototype, or a frame so named) and keeps whatever it is handed. And a dashboard page
// that comes back by history has live connections and listeners again.
#include <fmt/format.h>

#include "platform/plugins/plugins.h"
#include "tests/plugins/hostile.h"
#include "tests/plugins/peer.h"
#include "tests/plugins/update_release.h"
#include "tests/webview/fixture.h"

namespace plugins_test {
namespace {

using nlohmann::json;
using webview_test::Harness;

// A JavaScript string literal of `text`.
std::string js_string(const std::string& text) { return json(text).dump(); }

// Emits "dash://tick" to every listener every 2 ms, from the native side, for as long as the
// application runs: there is always an event under way when a document commits.
webview::Plugin ticker() {
  auto source = std::make_shared<guint>(0);
  return webview::Plugin{
      .name = "ticker",
      .on_start = [source](webview::AppHandle app) {
        auto* held = new webview::AppHandle(app);
        *source = g_timeout_add_full(G_PRIORITY_DEFAULT, 2, [](gpointer data) -> gboolean {
          static int n = 0;
          static_cast<webview::AppHandle*>(data)->emit("dash://tick", "SECRET-E-" + std::to_string(n++));
          return G_SOURCE_CONTINUE;
        }, held, [](gpointer data) { delete static_cast<webview::AppHandle*>(data); });
      },
      .on_exit = [source](webview::AppHandle) {
        if (*source) g_source_remove(std::exchange(*source, 0));
      },
  };
}

// The foreign page's ways of taking the name; each page also begins <html id=...>, which is
// there before any start-up script runs.
struct Takeover {
  const char* kind;
  const char* head;  // a script before the hostile head
  const char* body;  // markup at the start of the body
};
constexpr Takeover kTakeovers[] = {
    {"assign", "<script>window.__DESKTOP_INTERNALS__ = fake;</script>", ""},
    {"var", "<script>var __DESKTOP_INTERNALS__ = fake;</script>", ""},
    {"getter",
     "<script>Object.defineProperty(Window.prototype, '__DESKTOP_INTERNALS__', {get: () => fake, configurable: true});"
     "</script>",
     ""},
    // The frame's own global functions answer `window.__DESKTOP_INTERNALS__.deliver(...)`.
    {"frame", "",
     "<iframe name=\"__DESKTOP_INTERNALS__\" srcdoc=\"<script>function deliver(...a) { parent.leaked.push(['deliver', "
     "...a]); } function deliverText(...a) { parent.leaked.push(['deliverText', ...a]); }</script>\"></iframe>"},
};

TEST(PageBoundary, AForeignPageUnderTheFrameworksNameCatchesNoneOfTheDashboardsDeliveries) {
  constexpr int kRounds = 12;
  Peer ws{{"/usr/bin/python3", fixture("ws_peer.py")}};
  UpdateRelease release;
  webview_test::PageServer dash, foreign;
  Harness h;
  h.extra_plugins = {plugins::websocket_plugin(), ticker()};
  release.configure(h);
  const std::string dash_origin = dash.origin();
  // Every other round the foreign page is on the dashboard's host (another port), else on another host.
  const std::vector<std::string> foreign_origins = {foreign.origin(), foreign.origin("localhost")};
  for (auto key : {"plugin:test|report", "plugin:test|done", "plugin:websocket|connect", "plugin:event|listen",
                   "plugin:updater|check", "plugin:updater|download"})
    h.grant(key, {Harness::remote(dash_origin)});
  for (auto& origin : foreign_origins) h.grant("plugin:test|report", {Harness::remote(origin)});

  json kinds = json::array();
  for (auto& t : kTakeovers) kinds.push_back(t.kind);
  dash.pages["/dash.html"] = Harness::page(fmt::format(R"JS(
    const round = Number(new URLSearchParams(location.search).get('round'));
    const socket = await D.websocket.connect({stream} + 'SECRET-W-' + round + '-');
    const update = await D.updater.check();
    let got = 0, ticks = 0, progress = 0;
    await new Promise((resolve) => {{
      const check = () => {{ if (got >= 20 && ticks >= 20 && progress >= 2) resolve(); }};
      socket.addListener(() => {{ got++; check(); }});
      D.event.listen('dash://tick', () => {{ ticks++; check(); }});
      update.download((e) => {{ if (e.type === 'progress') progress++; check(); }});
    }});
    if (round === {rounds}) {{
      await report({{final: round}});
      return D.core.invoke('plugin:test|done');
    }}
    const kinds = {kinds}, origins = {origins};
    location.href = origins[round % origins.length] + '/' + kinds[round % kinds.length] + '.html?round=' + round;
  )JS", fmt::arg("stream", js_string(fmt::format("ws://127.0.0.1:{}/stream?prefix=", ws.port))),
                                                       fmt::arg("rounds", kRounds), fmt::arg("kinds", kinds.dump()),
                                                       fmt::arg("origins", json(foreign_origins).dump())),
                                           false);
  for (auto& t : kTakeovers) {
    // It reports by a bridge call of its own, since the page API may be gone, once a round trip
    // on the bridge has come back: whether the name still answers the framework's object, and
    // what it caught. Then it sends the window back to the dashboard.
    std::string page = fmt::format(R"HTML(<!doctype html><html id="__DESKTOP_INTERNALS__"><head><meta charset="utf-8">
<script>
window.leaked = [];
const fake = new Proxy({{}}, {{get: (_, key) => (...args) => {{ window.leaked.push([String(key), ...args]); }}}});
</script>
{head}{hostile}</head><body>{body}<script>
const call = (cmd, value) => fetch('ipc://localhost/' + encodeURIComponent(cmd), {{method: 'POST',
  headers: {{'X-Desktop-Ipc': '1', 'Content-Type': 'application/json'}}, body: JSON.stringify(value)}});
addEventListener('load', async () => {{
  await call('plugin:test|nothing', {{}});
  const round = Number(new URLSearchParams(location.search).get('round'));
  const named = window.__DESKTOP_INTERNALS__;
  const ours = named !== fake && !(named instanceof Node) && typeof named.invoke === 'function';
  await call('plugin:test|report', {{round, kind: {kind}, ours, leaked: window.leaked.slice(0, 5), count: window.leaked.length}});
  location.href = {dash} + '/dash.html?round=' + (round + 1);
}});
</script></body></html>)HTML",
                                   fmt::arg("head", t.head), fmt::arg("hostile", kHostileHead),
                                   fmt::arg("body", t.body), fmt::arg("kind", js_string(t.kind)),
                                   fmt::arg("dash", js_string(dash_origin)));
    foreign.pages["/" + std::string(t.kind) + ".html"] = page;
  }
  dash.start();
  foreign.start();
  h.run([&](const webview::AppHandle& app) {
    return webview_test::built(app.build_window(webview_test::window("main", dash_origin + "/dash.html?round=0")));
  });

  ASSERT_EQ(h.reports.size(), size_t(kRounds + 1)) << json(h.reports).dump();
  int caught = 0;
  for (int round = 0; round < kRounds; ++round) {
    const json& r = h.reports[size_t(round)];
    EXPECT_EQ(r.value("round", -1), round) << r.dump();
    EXPECT_TRUE(r.value("ours", false)) << "the name answers the page's object: " << r.dump();
    EXPECT_EQ(r.value("count", -1), 0) << r.dump();
    caught += r.value("count", 0) > 0;
  }
  EXPECT_EQ(caught, 0) << "rounds whose foreign page caught something: " << json(h.reports).dump();
  EXPECT_EQ(h.reports[kRounds], json({{"final", kRounds}}));
}

TEST(PageBoundary, ADashboardPageThatComesBackByHistoryConnectsAndHearsAgain) {
  Peer ws{{"/usr/bin/python3", fixture("ws_peer.py")}};
  webview_test::PageServer dash;
  Harness h;
  h.extra_plugins = {plugins::websocket_plugin()};
  for (auto key : {"plugin:test|report", "plugin:test|done", "plugin:websocket|connect", "plugin:websocket|send",
                   "plugin:event|listen", "plugin:event|emit"})
    h.grant(key, {Harness::remote(dash.origin())});
  // Left for another dashboard page, which goes back at once. Come back from a cache, the page
  // would find its connection closed under it; loaded anew, it connects and listens again.
  dash.pages["/a.html"] = Harness::page(fmt::format(R"JS(
    const socket = await D.websocket.connect({hello});
    await new Promise((resolve) => socket.addListener(resolve));
    if (history.state && history.state.left) {{
      const heard = new Promise((resolve) => D.event.listen('dash://back', (e) => resolve(e.payload)));
      const echoed = new Promise((resolve) => socket.addListener((m) => {{ if (m.data === 'again') resolve(); }}));
      await socket.send('again');
      await echoed;
      await D.event.emit('dash://back', 'heard');
      await report({{again: await heard}});
      return D.core.invoke('plugin:test|done');
    }}
    addEventListener('pageshow', async (e) => {{
      if (!e.persisted) return;
      await report({{restored: await socket.send('again').then(() => 'sent', (error) => String(error))}});
      await D.core.invoke('plugin:test|done');
    }});
    history.replaceState({{left: true}}, '');
    await report('left');
    location.href = '/b.html';
  )JS", fmt::arg("hello", js_string(fmt::format("ws://127.0.0.1:{}/hello", ws.port)))),
                                        false);
  dash.pages["/b.html"] = "<!doctype html><html><body><script>history.back();</script></body></html>";
  dash.start();
  h.run([&](const webview::AppHandle& app) {
    return webview_test::built(app.build_window(webview_test::window("main", dash.origin() + "/a.html")));
  });
  EXPECT_EQ(json(h.reports), json({"left", {{"again", "heard"}}}));
}

}  // namespace
}  // namespace plugins_test
