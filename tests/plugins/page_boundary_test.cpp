// What a page starts ends with that page: a real web view whose dashboard opens a WebSocket
// connection and a streamed HTTP request to real peers, then goes to another document. That
// document's first script replaces Map.prototype.get so that any unknown callback id would be
// answered with a callback of its own, as a hostile page would.
#include <fmt/format.h>

#include "platform/plugins/plugins.h"
#include "tests/plugins/hostile.h"
#include "tests/plugins/peer.h"
#include "tests/webview/fixture.h"

namespace plugins_test {
namespace {

using nlohmann::json;
using webview_test::Harness;

// Gathers what each test needs. Members are built in declaration order, so both peers have their
// ports before the constructor and the URL helpers use them.
struct Scenario {
  Peer ws{{"/usr/bin/python3", fixture("ws_peer.py")}};
  Peer web{{"/usr/bin/python3", fixture("http_peer.py")}};
  webview_test::PageServer next;  // the other origin the window goes to
  Harness h;

  Scenario() {
    h.extra_plugins = {plugins::websocket_plugin(), plugins::http_plugin()};
    // Each command is granted to two contexts: the app's local index.html, where each test starts,
    // and the next server's localhost origin, which the first test navigates to.
    const auto contexts = {Harness::local(), Harness::remote(next.origin("localhost"))};
    for (auto key : {"plugin:test|report", "plugin:test|done", "plugin:websocket|connect", "plugin:websocket|send",
                     "plugin:http|fetch", "plugin:http|fetch_send", "plugin:http|fetch_read_body"})
      h.grant(key, contexts);
    // Lets the http plugin reach any path on the HTTP peer's port, and nothing else on 127.0.0.1.
    h.data.global_scopes["http"].allow.push_back(json{{"url", fmt::format("http://127.0.0.1:{}/**", web.port)}});
  }
  // Both helpers expect `path` to begin with '/', since it is joined straight after the port.
  std::string ws_url(const std::string& path) const { return fmt::format("ws://127.0.0.1:{}{}", ws.port, path); }
  std::string web_url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", web.port, path); }
};

// Dumping a JSON string gives a quoted, escaped JavaScript string literal that can be spliced into
// the scripts below.
std::string js(const std::string& text) { return json(text).dump(); }

TEST(PageBoundary, ANavigatedDocumentsConnectionsEndAndNothingOfThemArrives) {
  Scenario s;
  // The first document waits for three ticker messages and one read of the trickled body. That
  // puts both streams under way before it navigates. The socket id and response rid travel in the
  // query, so the next document can name them.
  s.h.assets["/index.html"] = Harness::page(fmt::format(R"JS(
    const socket = await D.websocket.connect({ticker});
    await new Promise((resolve) => {{ let n = 0; socket.addListener(() => {{ if (++n === 3) resolve(); }}); }});
    const response = await D.http.fetch({trickle});
    const reader = response.body.getReader();
    await reader.read();
    await report('started');
    location.href = {next} + '/next.html?ws=' + socket.id + '&rid=' + response._rid;
  )JS", fmt::arg("ticker", js(s.ws_url("/ticker?name=t1"))), fmt::arg("trickle", js(s.web_url("/trickle?name=s1"))),
                                                       fmt::arg("next", js(s.next.origin("localhost")))),
                                           false);
  // The second document asks the WebSocket peer's /ended route for the close it recorded for t1,
  // and the HTTP peer's /gone route for s1. It then calls the old socket id and rid directly, with
  // `settle` turning each outcome into {ok} or {err}.
  std::string page = Harness::page(fmt::format(R"JS(
    const params = new URLSearchParams(location.search);
    const settle = (p) => p.then((v) => ({{ok: v}}), (e) => ({{err: e}}));
    const inv = D.core.invoke;
    const probe = await D.websocket.connect({ended});
    const end = await new Promise((resolve) => probe.addListener((m) => {{ if (m.type === 'Text') resolve(JSON.parse(m.data)); }}));
    const gone = await (await D.http.fetch({gone})).text();
    const ws = Number(params.get('ws')), rid = Number(params.get('rid'));
    await report({{
      end, gone,
      send: await settle(inv('plugin:websocket|send', {{id: ws, message: {{type: 'Text', data: 'x'}}}})),
      read: await settle(inv('plugin:http|fetch_read_body', {{rid}})),
    }});
    // One more round trip on the same native paths: whatever was under way before has arrived.
    const echoed = new Promise((resolve) => probe.addListener((m) => {{ if (m.type === 'Text' && m.data === 'ping') resolve(); }}));
    await probe.send('ping');
    await echoed;
    await report({{leaked: window.leaked}});
  )JS", fmt::arg("ended", js(s.ws_url("/ended?name=t1"))), fmt::arg("gone", js(s.web_url("/gone?name=s1")))));
  // The hostile head goes just before </head>, so its script runs before the page's own script in
  // the body.
  page.insert(page.find("</head>"), kHostileHead);
  s.next.pages["/next.html"] = page;
  s.next.start();
  s.h.run([](const webview::AppHandle& app) {
    return webview_test::built(app.build_window(webview_test::window("main", "index.html")));
  });

  // There are three reports: "started" from the first document, the after-boundary result, and the
  // leak check taken after the ping round trip.
  ASSERT_EQ(s.h.reports.size(), 3u) << json(s.h.reports).dump();
  EXPECT_EQ(s.h.reports[0], "started");
  const json& after = s.h.reports[1];
  const auto err = [](const json& settled) { return settled.value("err", std::string()); };
  // 1001 is the WebSocket "going away" close code, and the reason is empty. This shows the
  // navigation itself closed t1.
  EXPECT_EQ(after["end"], json({{"code", 1001}, {"reason", ""}})) << after.dump();
  EXPECT_EQ(after["gone"], "gone");
  // Both calls must fail: the socket is reported closed, and the old rid is no longer known.
  EXPECT_TRUE(err(after["send"]).ends_with("is closed")) << after.dump();
  EXPECT_TRUE(err(after["read"]).starts_with("unknown response id")) << after.dump();
  EXPECT_EQ(s.h.reports[2], json({{"leaked", json::array()}}));
}

// The first load connects as r1, waits for one message, then reloads with '#again'. Its
// never-settling promise keeps the script from going on. The reloaded document connects as r2 and
// reports how r1 was closed.
TEST(PageBoundary, ADashboardThatReloadsItselfConnectsAgainAtOnce) {
  Scenario s;
  s.h.assets["/index.html"] = Harness::page(fmt::format(R"JS(
    const again = location.hash === '#again';
    const socket = await D.websocket.connect(again ? {second} : {first});
    await new Promise((resolve) => socket.addListener(resolve));
    if (!again) {{
      location.hash = 'again';
      location.reload();
      return new Promise(() => {{}});
    }}
    const probe = await D.websocket.connect({ended});
    await report(await new Promise((resolve) => probe.addListener((m) => {{ if (m.type === 'Text') resolve(JSON.parse(m.data)); }})));
  )JS", fmt::arg("first", js(s.ws_url("/ticker?name=r1"))), fmt::arg("second", js(s.ws_url("/ticker?name=r2"))),
                                                       fmt::arg("ended", js(s.ws_url("/ended?name=r1")))));
  s.next.start();
  s.h.run([](const webview::AppHandle& app) {
    return webview_test::built(app.build_window(webview_test::window("main", "index.html")));
  });
  ASSERT_EQ(s.h.reports.size(), 1u) << json(s.h.reports).dump();
  // r1 ended with "going away" because of the reload.
  EXPECT_EQ(s.h.reports[0], json({{"code", 1001}, {"reason", ""}}));
}

}  // namespace
}  // namespace plugins_test
