// Command input that once crashed or froze the application, sent from a real page: every case
// gets a clear refusal, and the application goes on answering. The sanitizer build runs this too.
#include "tests/webview/fixture.h"

namespace webview_test {
namespace {

using nlohmann::json;

TEST(Input, MenusImagesIdsLabelsAndPathsAreRefusedCleanly) {
  Harness h;
  h.reserved_window_labels = {"main", "splashscreen"};
  for (auto key : {"test|report", "test|done", "menu|new", "menu|append", "menu|items", "menu|get", "menu|remove",
                   "menu|set_icon", "menu|set_as_window_menu", "menu|set_as_app_menu", "menu|is_enabled", "menu|is_checked",
                   "image|new", "image|from_path",
                   "resources|close", "webview|create_webview_window"})
    h.grant(std::string("plugin:") + key, {Harness::local()});
  h.assets["/index.html"] = Harness::page(R"JS(
    const settle = (p) => p.then((v) => ({ok: v}), (e) => ({err: e}));
    const inv = D.core.invoke;
    const out = {};

    // A chain of submenus grows one level per call until the bound refuses the next one.
    let chain = await D.menu.MenuItem.new({text: 'leaf'}), below = null;
    let made = 0, refusal = null;
    while (made < 100 && !refusal) {
      const next = await settle(D.menu.Submenu.new({text: 's', items: [chain]}));
      if (next.err) refusal = next.err; else { below = chain; chain = next.ok; made++; }
    }
    out.chain = {made, refusal};
    out.tooDeep = await settle(D.menu.Menu.new({items: [chain]}));
    // The deepest menu allowed is shown and searched.
    await chain.remove(below);
    const top = await D.menu.Menu.new({items: [below]});
    await top.setAsWindowMenu();
    out.deepGet = await settle(top.get('nothing'));
    // Nesting in one call is held by the bridge's depth limit first.
    let nested = {kind: 'MenuItem', text: 'x'};
    for (let i = 0; i < 70; i++) nested = {kind: 'Submenu', text: 's', items: [nested]};
    out.nested = await settle(inv('plugin:menu|new', {kind: 'Menu', options: {items: [nested]}}));

    // Options that may be null (their default) or of another type: never a thrown type error.
    out.nullFlags = await settle(inv('plugin:menu|new', {kind: 'Check', options: {text: 'n', enabled: null, checked: null}})
      .then(async ([rid]) => [await inv('plugin:menu|is_enabled', {rid}), await inv('plugin:menu|is_checked', {rid})]));
    out.nullKind = await settle(inv('plugin:menu|new', {kind: 'Menu', options: {items: [{kind: null, text: 'k'}]}})
      .then(async ([rid]) => (await inv('plugin:menu|items', {rid}))[0][1]));
    out.numberKind = await settle(inv('plugin:menu|new', {kind: 'Menu', options: {items: [{kind: 5, text: 'k'}]}}));

    // An item sits in one place at a time.
    const leaf = await D.menu.MenuItem.new({text: 'shared'});
    out.twice = await settle(D.menu.Submenu.new({items: [leaf, leaf]}));
    const holder = await D.menu.Submenu.new({items: [leaf]});
    out.elsewhere = await settle(D.menu.Submenu.new({items: [leaf]}));
    await holder.remove(leaf);
    out.afterRemove = await settle(D.menu.Submenu.new({items: [leaf]}).then(() => 'ok'));

    // Image sizes.
    out.images = [];
    for (const [rgba, width, height] of [[[], 2147483648, 2147483648], [[1, 2, 3, 4], 2147418113, 2147549185],
                                         [[1, 2, 3, 4], 536870912, 1], [[1, 2, 3], 1, 1]])
      out.images.push(await settle(inv('plugin:image|new', {rgba, width, height})));
    const icon = await D.menu.IconMenuItem.new({text: 'i'});
    out.iconItem = await settle(inv('plugin:menu|set_icon', {rid: icon.rid,
                                                             icon: {rgba: [1, 2, 3, 4], width: 2147418113, height: 2147549185}}));

    // Resource ids are exact.
    out.bigRid = await settle(inv('plugin:menu|append', {rid: holder.rid, items: [leaf.rid + 4294967296]}));
    out.bigImage = await settle(inv('plugin:menu|set_icon', {rid: icon.rid, icon: 4294967296 + icon.rid}));

    // The shell's own windows keep their labels.
    out.labels = [];
    for (const label of ['splashscreen', 'main'])
      out.labels.push(await settle(inv('plugin:webview|create_webview_window', {options: {label, url: 'index.html'}})));

    // A NUL in a command name or a path.
    out.nulName = await settle(inv('plugin:test|re\u0000port', {}));
    out.nulPath = await settle(inv('plugin:image|from_path', {path: '/etc/passwd\u0000.png'}));

    // A closed item leaves the shown menu it sits in.
    const a = await D.menu.MenuItem.new({id: 'a', text: 'A'}), b = await D.menu.MenuItem.new({id: 'b', text: 'B'});
    const shown = await D.menu.Menu.new({items: [await D.menu.Submenu.new({text: 'S', items: [a, b]})]});
    await shown.setAsAppMenu();
    await a.close();
    const sub = (await shown.items())[0];
    out.afterClose = {items: (await sub.items()).map((i) => i.rid === b.rid), get: await shown.get('a'),
                      removeClosed: await settle(sub.remove(a))};
    out.alive = await settle(inv('plugin:menu|items', {rid: shown.rid}).then((l) => l.length));
    await report(out);
  )JS");
  h.run([](const webview::AppHandle& app) { return built(app.build_window(window("main", "index.html"))); });

  ASSERT_EQ(h.reports.size(), 1u);
  const json& out = h.reports[0];
  // A refusal's text, or "" for an answer: a case that is not refused fails alone.
  const auto err = [](const json& settled) { return settled.value("err", std::string()); };
  // A leaf and 63 submenus: 64 levels, the most a menu holds; a menu on top would be the 65th.
  EXPECT_EQ(out["chain"], json({{"made", 63}, {"refusal", "a menu nests at most 64 levels"}})) << out["chain"];
  EXPECT_EQ(out["tooDeep"], json({{"err", "a menu nests at most 64 levels"}}));
  EXPECT_EQ(out["deepGet"], json({{"ok", nullptr}}));
  EXPECT_TRUE(err(out["nested"]).starts_with("the call's arguments are not valid JSON")) << out["nested"];
  EXPECT_EQ(out["nullFlags"], json({{"ok", {true, false}}}));
  EXPECT_EQ(out["nullKind"], json({{"ok", "MenuItem"}}));
  EXPECT_EQ(out["numberKind"], json({{"err", "a menu item's `kind`: invalid type: integer `5`, expected a string"}}));
  EXPECT_TRUE(err(out["twice"]).ends_with("is already in a menu: remove it from there first"))
      << out["twice"];
  EXPECT_EQ(out["elsewhere"], out["twice"]);
  EXPECT_EQ(out["afterRemove"], json({{"ok", "ok"}}));
  const std::string too_large = "is too large: a side holds at most 536870911 pixels";
  ASSERT_EQ(out["images"].size(), 4u);
  for (int i : {0, 1, 2}) EXPECT_NE(err(out["images"][i]).find(too_large), std::string::npos) << out["images"][i];
  EXPECT_EQ(out["images"][3], json({{"err", "3 bytes of RGBA do not make an image of 1x1 (that takes 4)"}}));
  EXPECT_NE(err(out["iconItem"]).find(too_large), std::string::npos) << out["iconItem"];
  EXPECT_EQ(out["bigRid"], json({{"err", "a menu item is given by its resource id"}}));
  EXPECT_TRUE(err(out["bigImage"]).starts_with("invalid type:")) << out["bigImage"];
  EXPECT_EQ(out["labels"][0], json({{"err", "the window label `splashscreen` belongs to one of the application's own windows"}}));
  EXPECT_EQ(out["labels"][1], json({{"err", "the window label `main` belongs to one of the application's own windows"}}));
  EXPECT_EQ(out["nulName"], json({{"err", "the command path `plugin%3Atest%7Cre%00port` is malformed"}}));
  EXPECT_EQ(out["nulPath"], json({{"err", "an image path must not hold a NUL character"}}));
  EXPECT_EQ(out["afterClose"]["items"], json({true}));
  EXPECT_EQ(out["afterClose"]["get"], nullptr);
  EXPECT_TRUE(out["afterClose"]["removeClosed"].contains("err"));
  EXPECT_EQ(out["alive"], json({{"ok", 1}}));
}

}  // namespace
}  // namespace webview_test
