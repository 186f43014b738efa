// The command bridge on a real web view: admission by the engine's origin and the window,
// routing, payloads, answers from other threads, and the refusals that never reach a table.
#include <fmt/format.h>

#include "platform/runtime/runtime.h"
#include "tests/webview/fixture.h"

namespace webview_test {
namespace {

using nlohmann::json;

// A page of our own content in the window `main`: every kind of answer a call can get.
TEST(Bridge, LocalPageCallsAreRoutedAndAnswered) {
  Harness h;
  h.grant("plugin:test|report", {Harness::local()});
  h.grant("plugin:test|done", {Harness::local()});
  h.grant("plugin:app|name", {Harness::local()});
  h.grant("plugin:app|version", {Harness::local()});
  h.grant("plugin:app|identifier", {Harness::local()});
  h.grant("plugin:app|nothing_here", {Harness::local()});
  h.grant("plugin:nobody|cmd", {Harness::local()});
  h.grant_app("echo", {Harness::local()});
  h.grant_app("later", {Harness::local()});
  h.grant_app("fail", {Harness::local()});
  h.grant_app("unknown_to_table", {Harness::local()});
  std::vector<std::string> seen_origins;
  h.app_table = [&](webview::Invoke& call) {
    seen_origins.push_back(fmt::format("{}|{}|{}|{}", call.window_label, call.webview_label, call.origin.local,
                                       call.command));
    if (call.command == "echo") {
      if (auto* bytes = std::get_if<std::string>(&call.payload))
        call.responder.resolve(json{{"bytes", json::binary_t(std::vector<uint8_t>(bytes->begin(), bytes->end())).size()},
                                    {"text", *bytes}});
      else
        call.responder.resolve(std::get<json>(call.payload));
      return true;
    }
    if (call.command == "later") {
      // Answered from a worker thread after the bridge's handler has returned.
      runtime::run_after(std::chrono::milliseconds(50), [r = call.responder] { r.resolve("from a worker"); });
      return true;
    }
    if (call.command == "fail") {
      call.responder.reject(json{{"why", "no"}});
      return true;
    }
    return false;
  };
  h.assets["/index.html"] = Harness::page(R"JS(
    const settle = (p) => p.then((v) => ({ok: v}), (e) => ({err: e}));
    const inv = D.core.invoke;
    report(await settle(inv('echo', {b: [1, 2], a: 'é'})));
    report(await settle(inv('echo', new Uint8Array([104, 105]))));
    report(await settle(inv('later')));
    report(await settle(inv('fail')));
    report(await settle(inv('unknown_to_table')));
    report(await settle(inv('never_granted')));
    report(await settle(inv('Echo')));
    report(await settle(inv('plugin:app|name')));
    report(await settle(inv('plugin:app|version')));
    report(await settle(inv('plugin:app|identifier')));
    report(await settle(inv('plugin:app|nothing_here')));
    report(await settle(inv('plugin:nobody|cmd')));
    report(await settle(D.event.emit('x://y', 1)));
  )JS");
  h.run([](const webview::AppHandle& app) { return built(app.build_window(window("main", "index.html"))); });

  const std::vector<json> expected = {
      {{"ok", {{"a", "é"}, {"b", {1, 2}}}}},
      {{"ok", {{"bytes", 2}, {"text", "hi"}}}},
      {{"ok", "from a worker"}},
      {{"err", {{"why", "no"}}}},
      {{"err", "Command unknown_to_table not found"}},
      // Bare names are the application table's to know: admitted by its contexts, then unknown.
      {{"err", "Command never_granted not found"}},
      {{"err", "Command Echo not found"}},
      {{"ok", "WebviewTest"}},
      {{"ok", "1.2.3"}},
      {{"ok", "com.example.webview-test"}},
      {{"err", "Command plugin:app|nothing_here not found"}},
      {{"err", "Command plugin:nobody|cmd not found"}},
      {{"err", "Command plugin:event|emit not allowed by ACL"}},
  };
  ASSERT_EQ(h.reports.size(), expected.size()) << json(h.reports).dump();
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(h.reports[i], expected[i]) << "call " << i;
  ASSERT_FALSE(seen_origins.empty());
  EXPECT_EQ(seen_origins[0], "main|main|true|echo");
}

// A remote page: the origin that the grants judge is the calling frame's own, as the engine
// reports it; requests that cannot be ours (no Origin, "null", no custom header) never reach a
// table; the framework's scripts stay out of frames.
TEST(Bridge, RemoteFramesAndForeignRequestsAreJudgedByTheEngineOrigin) {
  PageServer server;
  Harness h;
  const std::string granted = server.origin("127.0.0.1");
  const std::string other = server.origin("localhost");
  h.grant("plugin:test|report", {Harness::remote(granted)}, "*");
  h.grant("plugin:test|done", {Harness::remote(granted)}, "*");
  h.grant_app("echo", {Harness::remote(granted), Harness::remote(other)}, "main");
  int table_calls = 0;
  h.app_table = [&](webview::Invoke& call) {
    ++table_calls;
    call.responder.resolve(call.origin.url);
    return true;
  };
  const std::string raw_call = R"JS(
    async function raw(init) {
      try {
        const r = await fetch('ipc://localhost/echo', Object.assign({method: 'POST', body: '{}'}, init));
        return {status: r.status, type: r.type};
      } catch (e) { return {error: 'failed'}; }
    })JS";
  server.pages["/frame"] = "<script>" + raw_call + R"JS(
    raw({headers: {'X-Desktop-Ipc': '1', 'Content-Type': 'application/json'}})
      .then((r) => parent.postMessage({desktop: typeof window.__DESKTOP__, internals: typeof window.__DESKTOP_INTERNALS__, call: r}, '*'));
  </script>)JS";
  server.pages["/"] = Harness::page(raw_call + R"JS(
    const settle = (p) => p.then((v) => ({ok: v}), (e) => ({err: e}));
    report(await settle(D.core.invoke('echo')));
    report(await raw({mode: 'no-cors'}));
    report(await raw({headers: {'Content-Type': 'application/json'}}));
    const fromFrame = (attrs) => new Promise((resolve) => {
      window.addEventListener('message', function once(e) { window.removeEventListener('message', once); resolve(e.data); });
      const f = document.createElement('iframe');
      for (const [k, v] of Object.entries(attrs)) f.setAttribute(k, v);
      document.body.appendChild(f);
    });
    report(await fromFrame({src: location.href.replace('127.0.0.1', 'localhost') + 'frame'}));
    report(await fromFrame({src: '/frame', sandbox: 'allow-scripts'}));
  )JS");
  server.pages["/second"] = Harness::page("report(await D.core.invoke('echo').catch((e) => e));");
  h.dones_needed = 2;
  server.start();
  h.run([&](const webview::AppHandle& app) -> vel::Status {
    // A second window on the same page: only the window `main` is granted `echo`.
    if (auto r = app.build_window(window("other", granted + "/second")); !r) return std::unexpected(r.error());
    return built(app.build_window(window("main", granted + "/")));
  });

  // The "other" window may report at any point: sort its answer out by content.
  std::vector<json> main_reports;
  int refused_elsewhere = 0;
  for (auto& r : h.reports) {
    if (r == json("Command echo not allowed by ACL")) ++refused_elsewhere;
    else main_reports.push_back(r);
  }
  EXPECT_EQ(refused_elsewhere, 1);
  const std::vector<json> expected = {
      {{"ok", granted + "/"}},
      {{"status", 0}, {"type", "opaque"}},  // no-cors: no Origin, refused unseen
      {{"status", 403}, {"type", "cors"}},   // no custom header
      // A frame of another origin gets no page API and is judged by its own origin.
      {{"desktop", "undefined"}, {"internals", "undefined"}, {"call", {{"status", 200}, {"type", "cors"}}}},
      // A sandboxed frame's origin is "null": refused, and not even readable by the frame.
      {{"desktop", "undefined"}, {"internals", "undefined"}, {"call", {{"error", "failed"}}}},
  };
  ASSERT_EQ(main_reports.size(), expected.size()) << json(h.reports).dump();
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(main_reports[i], expected[i]) << "report " << i;
  // The granted call and the frame of `other` (granted too): nothing else reached the table.
  EXPECT_EQ(table_calls, 2);
}

}  // namespace
}  // namespace webview_test
