// The plug-ins' command tables with the application's real grants and scopes.
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app-config/grants.h"
#include "build-settings/build_settings.h"
#include "platform/acl/acl.h"
#include "platform/plugins/common/base64.h"
#include "platform/plugins/http/commands.h"
#include "platform/plugins/opener/commands.h"
#include "platform/plugins/websocket/commands.h"
#include "tests/plugins/answer.h"

namespace plugins {
namespace {

using plugins_test::Answer;
using plugins_test::Pending;

std::shared_ptr<const acl::Authority> authority() {
  static auto made = [] {
    auto data = app_config::build_authority_data();
    EXPECT_TRUE(data);
    return *acl::Authority::create(std::move(*data));
  }();
  return made;
}

// A call as the bridge hands it over after granting it to the dashboard in the main window.
webview::Invoke granted(const std::string& plugin, const std::string& command, nlohmann::json args, const Pending& p) {
  webview::Invoke call;
  call.command = command;
  call.full_name = "plugin:" + plugin + "|" + command;
  call.payload = std::move(args);
  call.window_label = call.webview_label = "main";
  call.origin = {false, std::string(build_settings::dashboard_origin) + "/home"};
  auto route = authority()->decide(call.full_name, "main", "main", call.origin);
  EXPECT_TRUE(route) << call.full_name;
  if (route) call.grants = route->grants;
  call.responder = p.responder();
  return call;
}

Answer fetch(http::Commands& commands, const std::string& url) {
  Pending p;
  auto call = granted("http", "fetch", {{"clientConfig", {{"url", url}}}}, p);
  EXPECT_TRUE(commands.handle(call, authority()));
  return p.get();
}

TEST(HttpCommands, FetchIsHeldToTheLoopbackAllowList) {
  http::Commands commands(std::make_shared<http::Client>());
  const std::vector<std::string> admitted = {
      "http://localhost:51050/session",    "http://localhost:51051/a/b?c=d#e", "http://localhost:51052",
      "http://localhost:51053/start/x/y",  "http://LOCALHOST:51054/ws",
  };
  for (const auto& url : admitted) {
    Answer a = fetch(commands, url);
    EXPECT_TRUE(a.ok && a.value.is_number_unsigned()) << url << ": " << a.value;
  }
  const std::string refused = "url not allowed on the configured scope: ";
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"http://127.0.0.1:51050/session", refused + "http://127.0.0.1:51050/session"},
      {"http://[::1]:51050/", refused + "http://[::1]:51050/"},
      {"http://localhost/", refused + "http://localhost/"},
      {"http://localhost:51055/x", refused + "http://localhost:51055/x"},
      {"http://localhost:3000/", refused + "http://localhost:3000/"},
      {"https://localhost:51050/session", refused + "https://localhost:51050/session"},
      {std::string(build_settings::dashboard_origin) + "/api", refused + std::string(build_settings::dashboard_origin) + "/api"},
      {"ws://localhost:51050/ws", "scheme ws not supported"},
      {"file:///etc/passwd", "scheme file not supported"},
      {"/session", "relative URL without a base"},
  };
  for (const auto& [url, text] : refusals) EXPECT_EQ(fetch(commands, url).value, text) << url;

  // The argument itself is checked first.
  Pending missing;
  auto call = granted("http", "fetch", nlohmann::json::object(), missing);
  commands.handle(call, authority());
  EXPECT_EQ(missing.get().value, "invalid args `clientConfig` for command `fetch`: command fetch missing required key clientConfig");
  Pending bad_rid;
  auto send = granted("http", "fetch_send", {{"rid", "one"}}, bad_rid);
  commands.handle(send, authority());
  EXPECT_EQ(bad_rid.get().value, "invalid args `rid` for command `fetch_send`: invalid type: string \"one\", expected a whole number");
}

TEST(HttpCommands, ADataUrlIsAnsweredLocally) {
  http::Commands commands(std::make_shared<http::Client>());
  Answer rid = fetch(commands, "data:text/plain;charset=utf-8;base64,aMOpbGxv");
  ASSERT_TRUE(rid.ok) << rid.value;
  Pending head;
  auto send = granted("http", "fetch_send", {{"rid", rid.value}}, head);
  commands.handle(send, authority());
  Answer h = head.get();
  EXPECT_EQ(h.value["status"], 200);
  EXPECT_EQ(h.value["headers"], nlohmann::json::parse(R"([["content-type", "text/plain;charset=utf-8"]])"));
  Pending body;
  auto read = granted("http", "fetch_read_body", {{"rid", rid.value}}, body);
  commands.handle(read, authority());
  EXPECT_EQ(*base64_decode(body.get().value["data"].get<std::string>()), "héllo");
}

TEST(WebSocketCommands, ReadsWebSocketUrls) {
  auto c = websocket::read_url("ws://localhost:51050/ws/session/abc?x=1#frag");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->host, "localhost");
  EXPECT_EQ(c->port, 51050);
  EXPECT_EQ(c->host_header, "localhost:51050");
  EXPECT_EQ(c->target, "/ws/session/abc?x=1");
  EXPECT_FALSE(c->tls);
  auto v6 = websocket::read_url("wss://[::1]");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 443);
  EXPECT_EQ(v6->host_header, "[::1]");
  EXPECT_EQ(v6->target, "/");
  EXPECT_TRUE(v6->tls);
  // What connects is what the parser read, and the URL in messages is that reading too.
  auto lax = websocket::read_url("WS://LocalHost:51050\\a\\..\\b^c?d");
  ASSERT_TRUE(lax);
  EXPECT_EQ(lax->url, "ws://localhost:51050/b%5Ec?d");
  EXPECT_EQ(lax->host_header, "localhost:51050");
  EXPECT_EQ(lax->target, "/b%5Ec?d");
  EXPECT_EQ(websocket::read_url("ws://localhost%00.evil.example:51050/").error().message,
            "invalid domain character");
  EXPECT_EQ(websocket::read_url("http://localhost:51050/ws").error().message,
            "unsupported URL scheme http: a WebSocket URL starts with ws: or wss:");
}

// ---- The opener, with a fake default handler on PATH ----

class OpenerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("velmot-opener-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "bin");
    log_ = dir_ / "opened.log";
    const auto handler = dir_ / "bin" / "xdg-open";
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log_.string() << "'\n";
    std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  Answer call(const std::string& command, nlohmann::json args) {
    Pending p;
    auto c = granted("opener", command, std::move(args), p);
    EXPECT_TRUE(opener::handle(c, authority()));
    return p.get();
  }
  // The lines the fake handler logged, once `n` have arrived.
  std::vector<std::string> opened(size_t n) {
    std::vector<std::string> lines;
    for (int i = 0; i < 600; ++i) {
      lines.clear();
      std::ifstream in(log_);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return lines;
  }

  std::filesystem::path dir_, log_;
  std::string old_path_;
};

TEST_F(OpenerCommands, OpenUrlAdmitsTheAllowListAndLaunchesTheDefaultHandler) {
  const std::vector<std::string> admitted = {"mailto:someone@example.com", "tel:+441234", "http://example.com/a b",
                                             "https://velmot.dev/docs?x=1", "mailto:"};
  for (const auto& url : admitted) {
    Answer a = call("open_url", {{"url", url}});
    EXPECT_TRUE(a.ok) << url << ": " << a.value;
  }
  // Two texts that pass the allow-list but read differently in different parsers: the handler
  // gets the reading that was checked.
  const std::vector<std::string> rewritten = {"https://example.com\\@evil.example/",
                                              "https://Example.COM/a/../x"};
  for (const auto& url : rewritten) EXPECT_TRUE(call("open_url", {{"url", url}}).ok) << url;
  auto lines = opened(admitted.size() + rewritten.size());
  std::sort(lines.begin(), lines.end());
  // One argument each, as the parser writes it back: no shell in between.
  std::vector<std::string> expected = {
      "mailto:someone@example.com",  "tel:+441234", "http://example.com/a%20b",
      "https://velmot.dev/docs?x=1", "mailto:",     "https://example.com/@evil.example/",
      "https://example.com/x"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);

  const std::vector<std::pair<nlohmann::json, std::string>> refusals = {
      {{{"url", "HTTP://example.com"}}, "Not allowed to open url HTTP://example.com"},
      {{{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
      {{{"url", "ftp://example.com"}}, "Not allowed to open url ftp://example.com"},
      {{{"url", "http:/example.com"}}, "Not allowed to open url http:/example.com"},
      {{{"url", "https://example.com"}, {"with", "firefox"}},
       "Not allowed to open url https://example.com with firefox"},
      {{{"url", 5}},
       "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
      // Admitted as text, but no URL: nothing a browser would open.
      {{{"url", "http://"}}, "empty host"},
      {{{"url", "https://exa mple.com/"}}, "invalid domain character"},
      {{{"url", "https://app.velmot.dev%00.evil.example/"}}, "invalid domain character"},
  };
  for (const auto& [args, text] : refusals) EXPECT_EQ(call("open_url", args).value, text) << args.dump();
  EXPECT_EQ(opened(expected.size()).size(), expected.size());  // nothing more was launched
}

TEST_F(OpenerCommands, RevealFallsBackToTheFolderWithoutAFileManager) {
  const auto file = dir_ / "report.txt";
  std::ofstream(file) << "x";
  const char* old_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = old_bus ? old_bus : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
  Answer a = call("reveal_item_in_dir", {{"path", file.string()}});
  old_bus ? setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1) : unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_TRUE(a.ok) << a.value;
  EXPECT_EQ(opened(1), std::vector<std::string>{std::filesystem::canonical(dir_).string()});

  Answer missing = call("reveal_item_in_dir", {{"path", (dir_ / "gone").string()}});
  EXPECT_EQ(missing.value, "failed to reveal " + (dir_ / "gone").string() + ": No such file or directory (os error 2)");

  // A NUL would cut the path short at the C boundary (here: the folder itself, which exists).
  const std::string cut = dir_.string() + std::string("\0/report.txt", 12);
  Answer nul = call("reveal_item_in_dir", {{"path", cut}});
  EXPECT_EQ(nul.value, "failed to reveal " + cut + ": the path must not hold a NUL character");
}

// A file manager on a private session bus: the test owns org.freedesktop.FileManager1 and
// records the ShowItems calls it receives.
TEST_F(OpenerCommands, RevealAsksTheFileManagerOnTheSessionBus) {
  FILE* daemon = popen("dbus-daemon --session --print-address=1 --nofork --nopidfile 2>/dev/null & echo $!", "r");
  ASSERT_TRUE(daemon);
  char pid_line[32] = {}, address[512] = {};
  ASSERT_TRUE(fgets(pid_line, sizeof pid_line, daemon));
  ASSERT_TRUE(fgets(address, sizeof address, daemon));
  std::string bus_address(address);
  bus_address.erase(bus_address.find_last_not_of("\n") + 1);

  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_TRUE(bus) << (error ? error->message : "");
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> uris;
  } seen;
  static const char* xml =
      "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
      "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>";
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
  GDBusInterfaceVTable vtable{};
  vtable.method_call = [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                          GDBusMethodInvocation* invocation, gpointer data) {
    auto* s = static_cast<Seen*>(data);
    GVariantIter* iter = nullptr;
    const char* startup = nullptr;
    g_variant_get(params, "(as&s)", &iter, &startup);
    const char* uri = nullptr;
    std::lock_guard lock(s->mutex);
    while (g_variant_iter_next(iter, "&s", &uri)) s->uris.push_back(uri);
    g_variant_iter_free(iter);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  };
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  ASSERT_GT(g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, &seen,
                                              nullptr, &error),
            0u);
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
  ASSERT_TRUE(owned) << (error ? error->message : "");
  g_variant_unref(owned);
  g_main_context_pop_thread_default(context);
  std::atomic<bool> stop = false;
  std::thread service([&] {
    while (!stop) g_main_context_iteration(context, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });

  const auto file = dir_ / "shown file.txt";
  std::ofstream(file) << "x";
  const char* old_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = old_bus ? old_bus : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
  Answer a = call("reveal_item_in_dir", {{"path", file.string()}});
  old_bus ? setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1) : unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_TRUE(a.ok) << a.value;
  {
    std::lock_guard lock(seen.mutex);
    gchar* uri = g_filename_to_uri(std::filesystem::canonical(file).c_str(), nullptr, nullptr);
    EXPECT_EQ(seen.uris, std::vector<std::string>{uri});
    g_free(uri);
  }
  EXPECT_FALSE(std::filesystem::exists(log_));  // the fallback was not needed

  stop = true;
  service.join();
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  g_dbus_node_info_unref(info);
  g_main_context_unref(context);
  kill(std::atoi(pid_line), SIGTERM);
  pclose(daemon);
}

}  // namespace
}  // namespace plugins
