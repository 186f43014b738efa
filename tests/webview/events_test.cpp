// Page events: only handlers that a document registered through the bridge receive them, in
// order, whether native code or a page emits them.
#include "platform/runtime/runtime.h"
#include "tests/webview/fixture.h"

namespace webview_test {
namespace {

using nlohmann::json;

TEST(Events, NativeAndPageEmitsReachAdmittedListenersOnly) {
  Harness h;
  for (auto key : {"plugin:test|report", "plugin:test|done", "plugin:event|listen", "plugin:event|unlisten",
                   "plugin:event|emit"})
    h.grant(key, {Harness::local()});
  h.grant_app("ready", {Harness::local()});
  const json tricky = {{"n", 1}, {"text", "ü'\"\\</script>${x}`"}};
  h.app_table = [&](webview::Invoke& call) {
    auto app = call.app;
    runtime::spawn([app, tricky] {
      app.emit_to("elsewhere", "test://ping", 0);
      app.emit("test://gone", 0);
      app.emit("test://ping", tricky);
    });
    call.responder.resolve(nullptr);
    return true;
  };
  h.assets["/index.html"] = Harness::page(R"JS(
    let pings = [];
    let wake = null;
    const next = () => new Promise((r) => { wake = r; });
    await D.event.listen('test://ping', (e) => { pings.push(e.payload); if (wake) wake(); });
    const unlisten = await D.event.listen('test://gone', (e) => report({gone: e.payload}));
    await unlisten();
    report(await D.event.listen('bad name!', () => {}).then(() => 'accepted', (e) => e));
    let waiting = next();
    await D.core.invoke('ready');
    await waiting;
    waiting = next();
    await D.event.emit('test://ping', 'from the page');
    await waiting;
    report(pings);
  )JS");
  h.run([](const webview::AppHandle& app) { return built(app.build_window(window("main", "index.html"))); });

  ASSERT_EQ(h.reports.size(), 2u) << json(h.reports).dump();
  EXPECT_EQ(h.reports[0], "invalid args `event` for command `listen`: Event name must include only alphanumeric "
                          "characters, `-`, `/`, `:` and `_`.");
  EXPECT_EQ(h.reports[1], json::array({tricky, "from the page"}));
}

}  // namespace
}  // namespace webview_test
