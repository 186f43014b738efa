// The native commands called by real pages in a real WebKit view, through the real bridge and
// the application's own grants: what a page of the window `main` receives, and what every
// other window or origin receives instead.
#include <stdlib.h>

#include "app-config/grants.h"
#include "src/lib.h"
#include "tests/native/fixtures.h"
#include "tests/webview/fixture.h"

namespace {

using nlohmann::json;
using webview_test::built;
using webview_test::Harness;
using webview_test::window;
namespace fs = std::filesystem;

// The application's grants, plus the test plug-in's report and done for the pages under test.
void use_app_grants(Harness& h, const std::vector<acl::GrantContext>& reporting, const std::string& window_label) {
  h.data = app_config::build_authority_data().value();
  h.grant("plugin:test|report", reporting, window_label);
  h.grant("plugin:test|done", reporting, window_label);
}

// Every call of the page is settled into {ok: value} or {err: value}.
const char* kSettle = "const settle = (p) => p.then((v) => ({ok: v}), (e) => ({err: e}));\n"
                      "const call = (name, args) => settle(D.core.invoke(name, args));\n";

class BridgeCommands : public ::testing::Test {
 protected:
  // The engine makes its web context, and with it its data folder under the data home, once
  // per process: a data home per test would leave the first one to the engine, which writes
  // there again during a later test, after the first has removed it. One for the process,
  // removed at its exit.
  static const fs::path& data_home() {
    static const fixtures::TempDir dir;
    static const fs::path home = [] {
      fs::path path = dir.path / "data";
      ::setenv("XDG_DATA_HOME", path.c_str(), 1);
      return path;
    }();
    return home;
  }
  static fs::path settings_file() { return data_home() / "com.example.webview-test" / "settings.json"; }
  void SetUp() override { fs::remove(settings_file()); }  // each test starts without settings

  fixtures::TempDir tmp;
};

TEST_F(BridgeCommands, MainWindowPageCallsTheSixCommands) {
  fs::create_directories(tmp.path / "bin");
  fs::path tool = fixtures::write_tool(tmp.path / "bin", "printf 'velmot 3.1.0\\n'");
  Harness h;
  use_app_grants(h, {Harness::local()}, "main");
  native::TableSetup setup;
  setup.app_data_dir = [](const webview::AppHandle& app) { return settings::app_data_dir(app); };
  setup.tool_path = tool;
  // A stand-in body: the asynchronous answer comes from a runtime thread.
  setup.bodies.install_velmot = [](const webview::AppHandle&, const std::string& password) -> vel::Status {
    return vel::fail("Install failed: " + password);
  };
  h.app_table = native::make_command_table(setup);
  h.assets["/index.html"] = Harness::page(std::string(kSettle) + R"JS(
    report(await call('get_wsl_distro'));
    report(await call('get_staging_mode', {enabled: true}));
    report(await call('set_wsl_distro', {distro: 'Übuntu\t22.04'}));
    report(await call('set_staging_mode', {enabled: true, extra: [1]}));
    report(await call('get_wsl_distro', new Uint8Array([1, 2])));
    report(await call('get_staging_mode'));
    report(await call('set_staging_mode', {enabled: 'true'}));
    report(await call('set_wsl_distro', ['Debian']));
    report(await call('set_wsl_distro', new Uint8Array([1])));
    report(await call('is_velmot_installed'));
    report(await call('get_velmot_version'));
    report(await call('install_velmot', {password: 'pw'}));
    report(await call('install_velmot', {}));
    report(await call('check_for_updates'));
    report(await call('Get_staging_mode'));
    report(await call(' get_staging_mode'));
    report(await call('get_staging_mode '));
  )JS");
  // The last four: the table does not claim an asynchronous command without a body, and a
  // near-miss of a name is admitted from the granted contexts and then unknown to the table.
  h.run([](const webview::AppHandle& app) { return built(app.build_window(window("main", "index.html"))); });

  const std::vector<json> expected = {
      {{"ok", nullptr}},
      {{"ok", false}},
      {{"ok", nullptr}},
      {{"ok", nullptr}},
      {{"ok", "Übuntu\t22.04"}},
      {{"ok", true}},
      {{"err", "invalid args `enabled` for command `set_staging_mode`: invalid type: string \"true\", expected a "
               "boolean"}},
      {{"err", "invalid args `distro` for command `set_wsl_distro`: command set_wsl_distro missing required key "
               "distro"}},
      {{"err", "invalid args `distro` for command `set_wsl_distro`: command set_wsl_distro expected a value for key "
               "distro but the IPC call used a bytes payload"}},
      {{"ok", true}},
      {{"ok", "velmot 3.1.0"}},
      {{"err", "Install failed: pw"}},
      {{"err", "invalid args `password` for command `install_velmot`: command install_velmot missing required key "
               "password"}},
      {{"err", "Command check_for_updates not found"}},
      {{"err", "Command Get_staging_mode not found"}},
      {{"err", "Command  get_staging_mode not found"}},
      {{"err", "Command get_staging_mode  not found"}},
  };
  ASSERT_EQ(h.reports.size(), expected.size()) << json(h.reports).dump();
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(h.reports[i], expected[i]) << "call " << i;
  EXPECT_EQ(fixtures::read_file(settings_file()),
            "{\n  \"staging_mode\": true,\n  \"wsl_distro\": \"Übuntu\\t22.04\"\n}");
}

// The splash window, and a main-window page from an origin that is not a dashboard: every one
// of the commands is refused before it runs, and the application's own table is the real one.
TEST_F(BridgeCommands, OtherWindowsAndOriginsAreRefused) {
  const std::string page = std::string(kSettle) + R"JS(
    for (const name of ['is_velmot_installed', 'get_velmot_version', 'get_wsl_distro', 'set_wsl_distro',
                        'get_staging_mode', 'set_staging_mode', 'install_velmot', 'install_velmot_beta',
                        'update_velmot_beta', 'check_for_updates', 'Get_staging_mode', 'install_velmot ']) {
      report(await call(name, {distro: 'x', enabled: true, password: 'p'}));
    }
  )JS";
  std::vector<json> expected;
  for (const char* name : {"is_velmot_installed", "get_velmot_version", "get_wsl_distro", "set_wsl_distro",
                           "get_staging_mode", "set_staging_mode", "install_velmot", "install_velmot_beta",
                           "update_velmot_beta", "check_for_updates", "Get_staging_mode", "install_velmot "}) {
    expected.push_back({{"err", std::string("Command ") + name + " not allowed by ACL"}});
  }

  {
    SCOPED_TRACE("splash window");
    Harness h;
    use_app_grants(h, {Harness::local()}, "splashscreen");
    h.app_table = native::command_table;
    h.assets["/splashscreen.html"] = Harness::page(page);
    h.run([](const webview::AppHandle& app) {
      return built(app.build_window(window("splashscreen", "splashscreen.html")));
    });
    EXPECT_EQ(h.reports, expected);
  }
  {
    SCOPED_TRACE("foreign origin in main");
    webview_test::PageServer server;
    server.pages["/"] = Harness::page(page);
    server.start();
    Harness h;
    use_app_grants(h, {Harness::remote(server.origin())}, "main");
    h.app_table = native::command_table;
    h.run([&](const webview::AppHandle& app) { return built(app.build_window(window("main", server.origin() + "/"))); });
    EXPECT_EQ(h.reports, expected);
  }
  EXPECT_FALSE(fs::exists(settings_file()));
}

}  // namespace
