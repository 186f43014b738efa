// The framework's command groups in-process, so that the sanitizer build sees their GLib, GTK
// and gdk-pixbuf work: images, menus shown as the menu bar, a created window, a tray icon
// (refused without a status-notifier host), and emit_to between two listening windows.
#include "tests/webview/fixture.h"

namespace webview_test {
namespace {

using nlohmann::json;

TEST(Groups, ImagesMenusWindowsAndTargetedEvents) {
  Harness h;
  h.dones_needed = 2;
  for (auto key : {"test|report", "test|done", "event|listen", "event|emit", "event|emit_to", "image|from_bytes",
                   "menu|new", "menu|set_as_app_menu", "menu|set_checked", "menu|is_checked", "menu|set_icon",
                   "menu|items", "menu|append", "menu|create_default", "menu|set_as_window_menu", "resources|close",
                   "tray|new", "window|inner_size"})
    for (auto window : {"main", "second"}) h.grant(std::string("plugin:") + key, {Harness::local()}, window);
  h.assets["/main.html"] = Harness::page(R"(
    const settle = (p) => p.then((v) => ({ok: v}), (e) => ({err: e}));
    await new Promise((r) => D.event.listen('t://ready', r));
    // The second window listens by now; this one must not hear what is sent to that one.
    const got = [];
    await D.event.listen('t://ping', (e) => got.push(e.payload));
    const canvas = document.createElement('canvas');
    canvas.width = 3; canvas.height = 2;
    canvas.getContext('2d').fillRect(0, 0, 3, 2);
    const png = new Uint8Array(await (await new Promise((r) => canvas.toBlob(r, 'image/png'))).arrayBuffer());
    const img = await D.image.Image.fromBytes(png);
    const icon = await D.menu.IconMenuItem.new({text: 'I', icon: img});
    const check = await D.menu.CheckMenuItem.new({text: 'C', checked: true, accelerator: 'Ctrl+K'});
    const m = await D.menu.Menu.new({items: [{kind: 'Submenu', text: 'S', items: [icon, check]}]});
    await m.setAsAppMenu();
    await check.setChecked(false);
    await icon.setIcon({rgba: new Uint8Array(16), width: 2, height: 2});
    const sub = (await m.items())[0];
    const cycle = await settle(sub.append(sub));
    const deflt = await D.menu.Menu.default();
    await deflt.setAsWindowMenu();
    const tray = await settle(D.tray.TrayIcon.new({icon: img, menu: m}));
    await img.close();
    const size = await D.window.getCurrentWindow().innerSize();
    await D.event.emitTo('second', 't://ping', 'to-second');
    await new Promise((r) => setTimeout(r, 300));
    report({main: got, checked: await check.isChecked(), cycle, tray: tray.ok ? 'made' : 'refused',
            size: size.width > 0 && size.height > 0});
  )");
  h.assets["/second.html"] = Harness::page(R"(
    let timer;
    await new Promise((resolve) => {
      D.event.listen('t://ping', (e) => { report({second: e.payload}); resolve(); })
        .then(() => { timer = setInterval(() => D.event.emit('t://ready', null), 100); });
    });
    clearInterval(timer);
  )");
  h.run([](const webview::AppHandle& app) -> vel::Status {
    if (auto r = built(app.build_window(window("second", "second.html"))); !r) return r;
    return built(app.build_window(window("main", "main.html")));
  });
  ASSERT_EQ(h.reports.size(), 2u) << json(h.reports).dump();
  json main = h.reports[0].contains("main") ? h.reports[0] : h.reports[1];
  json second = h.reports[0].contains("second") ? h.reports[0] : h.reports[1];
  EXPECT_EQ(second, json({{"second", "to-second"}}));
  EXPECT_EQ(main["main"], json::array());
  EXPECT_EQ(main["checked"], false);
  EXPECT_EQ(main["cycle"], json({{"err", "a submenu cannot go into itself"}}));
  EXPECT_EQ(main["size"], true);
  EXPECT_TRUE(main["tray"] == "made" || main["tray"] == "refused") << main.dump();
}

}  // namespace
}  // namespace webview_test
