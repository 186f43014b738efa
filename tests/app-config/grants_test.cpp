#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>

#include "app-config/app_context.h"
#include "app-config/grants.h"

namespace {

std::shared_ptr<const acl::Authority> authority() {
  static const auto built = [] {
    auto data = app_config::build_authority_data();
    EXPECT_TRUE(data.has_value()) << data.error().message;
    auto made = acl::Authority::create(std::move(*data));
    EXPECT_TRUE(made.has_value()) << made.error().message;
    return *made;
  }();
  return built;
}

const acl::CallOrigin kLocal{true, ""};
acl::CallOrigin remote(std::string url) { return {false, std::move(url)}; }

// What the main window's pages may call, by plug-in: "plugin:{plug-in}|{command}" for each.
const std::pair<std::string_view, std::string_view> kGrantedCommands[] = {
    {"app", "bundle_type identifier name register_listener remove_listener framework_version version"},
    {"event", "emit emit_to listen unlisten"},
    {"http", "fetch fetch_read_body fetch_send"},
    {"image", "from_bytes from_path new rgba size"},
    {"menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
     "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
    {"oauth", "cancel start"},
    {"opener", "open_url reveal_item_in_dir"},
    {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    {"process", "exit restart"},
    {"resources", "close"},
    {"tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_menu set_show_menu_on_left_click "
     "set_temp_dir_path set_title set_tooltip set_visible"},
    {"updater", "check download download_and_install install"},
    {"webview",
     "create_webview_window get_all_webviews internal_toggle_devtools webview_position webview_size"},
    {"websocket", "connect send"},
    {"window",
     "available_monitors current_monitor cursor_position get_all_windows inner_position inner_size "
     "internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled is_focused is_fullscreen "
     "is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible monitor_from_point "
     "outer_position outer_size primary_monitor scale_factor set_cursor_icon theme title"},
};

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find(' ', at), text.size());
    out.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The contexts of an entry list: "local" or the remote pattern's text, and the scope id.
struct Entries {
  std::vector<std::string> contexts;
  std::optional<uint64_t> scope;
  bool operator==(const Entries&) const = default;
};

Entries entries_of(const std::vector<acl::GrantEntry>& entries, const std::string& key) {
  Entries out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (std::holds_alternative<acl::LocalContext>(e.context)) {
      out.contexts.push_back("local");
    } else {
      out.contexts.push_back(std::get<acl::RemoteContext>(e.context).origin.source());
    }
    EXPECT_EQ(e.windows.size(), 1u) << key;
    if (!e.windows.empty()) {
      EXPECT_EQ(e.windows[0].source(), "main") << key;
    }
    EXPECT_TRUE(e.webviews.empty()) << key;
    if (i == 0) out.scope = e.scope_id;
    EXPECT_EQ(e.scope_id, out.scope) << key << ": every entry of a key carries the same scope";
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const Entries& e) {
  for (const auto& c : e.contexts) os << c << ' ';
  return os << "scope " << (e.scope ? std::to_string(*e.scope) : "none");
}

const std::string L = "local", P = "https://app.velmot.dev", S = "https://staging.velmot.dev",
                  D = "http://localhost:3000";

TEST(GrantTable, EveryGrantedKeyWithItsEntries) {
  const Entries standard{{L, P, S, D}, std::nullopt};
  // Every key not listed here holds the standard four.
  const std::map<std::string, Entries> different = {
      {"plugin:http|fetch", {{L, P, S, D}, 1}},
      {"plugin:process|restart", {{L, P, S, D, L, P, S, D}, std::nullopt}},
      {"plugin:updater|check", {{L, P, S, D, L}, std::nullopt}},
      {"plugin:updater|download", {{L, P, S, D, L}, std::nullopt}},
      {"plugin:updater|download_and_install", {{L, P, S, D, L}, std::nullopt}},
      {"plugin:updater|install", {{L, P, S, D, L}, std::nullopt}},
  };
  std::map<std::string, Entries> expected;
  for (const auto& [plugin, commands] : kGrantedCommands) {
    for (const auto& command : words(commands)) {
      const std::string key = "plugin:" + std::string(plugin) + "|" + command;
      auto found = different.find(key);
      expected.emplace(key, found == different.end() ? standard : found->second);
    }
  }
  ASSERT_EQ(expected.size(), 105u);

  std::map<std::string, Entries> got;
  for (const auto& [key, entries] : authority()->grants()) got.emplace(key, entries_of(entries, key));
  for (const auto& [key, e] : expected) {
    auto found = got.find(key);
    if (found == got.end()) {
      ADD_FAILURE() << key << " is not granted";
    } else {
      EXPECT_EQ(found->second, e) << key;
    }
  }
  for (const auto& [key, e] : got) {
    EXPECT_TRUE(expected.contains(key)) << key << " is granted but should not be";
  }

  EXPECT_EQ(entries_of(authority()->app_command_grants(), "own commands"), standard);
  std::vector<std::string> own = authority()->app_commands();
  std::sort(own.begin(), own.end());
  EXPECT_EQ(
      own,
      words("check_for_updates get_staging_mode get_velmot_version get_wsl_distro install_velmot "
            "install_velmot_beta is_velmot_installed set_staging_mode set_wsl_distro update_velmot_beta"));
}

TEST(GrantTable, DecisionsByWindowOriginAndName) {
  const auto acl = authority();
  struct Case {
    std::string_view name, window, webview;
    acl::CallOrigin origin;
    bool granted;
  } cases[] = {
      {"plugin:event|listen", "main", "main", remote("https://app.velmot.dev/x/y?z=1#w"), true},
      {"plugin:event|listen", "splashscreen", "splashscreen", kLocal, false},
      {"plugin:event|listen", "main", "main", kLocal, true},
      {"plugin:event|listen", "main", "main", remote("https://app.velmot.dev:8443/"), false},
      {"plugin:event|listen", "main", "main", remote("http://app.velmot.dev/"), false},
      {"plugin:event|listen", "main", "main", remote("https://www.app.velmot.dev/"), false},
      {"plugin:event|listen", "main", "main", remote("https://velmot.dev/"), false},
      {"plugin:event|listen", "main", "main", remote("https://staging.velmot.dev/"), true},
      {"plugin:event|listen", "main", "main", remote("http://localhost:3000/anything"), true},
      {"plugin:event|listen", "main", "main", remote("http://127.0.0.1:3000/"), false},
      {"plugin:event|listen", "main", "main", remote("http://localhost:3001/"), false},
      {"plugin:event|listen", "main", "main", remote("https://example.com/"), false},
      {"plugin:event|listen", "other", "main", kLocal, false},
      {"plugin:event|listen", "popup", "popup", remote("https://app.velmot.dev/"), false},
      {"plugin:http|fetch_cancel", "main", "main", kLocal, false},
      {"plugin:http|fetch_cancel_body", "main", "main", kLocal, false},
      {"plugin:opener|open_path", "main", "main", kLocal, false},
      {"plugin:window|set_title", "main", "main", kLocal, false},
      {"plugin:window|set_cursor_icon", "main", "main", kLocal, true},
      {"plugin:window|Title", "main", "main", kLocal, false},
      {"PLUGIN:window|title", "main", "main", kLocal, true},  // no "plugin:" prefix: a bare name
      {"plugin:app|framework_version", "main", "main", remote("https://app.velmot.dev/"), true},
      {"plugin:oauth|start", "main", "main", remote("https://app.velmot.dev/"), true},
      {"plugin:oauth|cancel", "main", "main", remote("https://staging.velmot.dev/"), true},
      {"install_velmot", "main", "main", remote("https://staging.velmot.dev/settings"), true},
      {"install_velmot", "splashscreen", "splashscreen", kLocal, false},
      {"get_staging_mode", "main", "main", remote("http://localhost:3000/"), true},
      {"get_staging_mode", "main", "main", remote("https://example.com/"), false},
      {"Install_velmot", "main", "main", kLocal, true},  // the table answers "not found"
      {"Install_velmot", "splashscreen", "splashscreen", kLocal, false},
      {"plugin:process|restart", "main", "main", remote("https://app.velmot.dev/"), true},
      {"plugin:process|restart", "splashscreen", "splashscreen", kLocal, false},
      {"plugin:process|restart", "main", "main", remote("https://evil.test/"), false},
      {"plugin:updater|install", "main", "main", remote("http://localhost:3000/"), true},
      {"plugin:updater|install", "splashscreen", "splashscreen", kLocal, false},
      {"plugin:updater|install", "main", "main", remote("https://app.velmot.dev:444/"), false},
  };
  for (const auto& c : cases) {
    auto d = acl->decide(c.name, c.window, c.webview, c.origin);
    EXPECT_EQ(d.has_value(), c.granted) << c.name << " in " << c.window << " at " << c.origin.url;
    if (!c.granted && !d) {
      EXPECT_EQ(d.error().message, "Command " + std::string(c.name) + " not allowed by ACL");
    }
  }
}

// A NUL, raw or escaped, once cut a host short before its check, so that these read as the
// dashboard or the local server. None of them is a caller any grant admits, nor a URL the
// fetch scope admits: none of them parses.
TEST(GrantTable, HostsHoldingANulMatchNoOriginAndNoScope) {
  using namespace std::string_literals;
  const auto acl = authority();
  auto fetch = acl->decide("plugin:http|fetch", "main", "main", remote("https://app.velmot.dev/"));
  ASSERT_TRUE(fetch.has_value());
  const std::string origins[] = {"https://app.velmot.dev", "https://staging.velmot.dev",
                                 "http://localhost:3000", "http://localhost:51050"};
  for (const auto& origin : origins) {
    const size_t host_at = origin.find("//") + 2;
    const size_t host_end =
        origin.find(':', host_at) == std::string::npos ? origin.size() : origin.find(':', host_at);
    for (const std::string& nul : {"\0"s, "%00"s}) {
      for (const std::string& tail : {""s, "%C3%A9"s, "\xC3\xA9"s}) {
        // After the first label, and after the last one (before any port).
        for (size_t cut : {origin.find('.', host_at), host_end}) {
          if (cut == std::string::npos || cut > host_end) continue;
          const std::string url = origin.substr(0, cut) + nul + tail + origin.substr(cut) + "/session";
          for (const std::string& caller : {url, "blob:" + url}) {
            EXPECT_FALSE(acl->decide("plugin:event|listen", "main", "main", remote(caller)))
                << testing::PrintToString(caller);
          }
          EXPECT_FALSE(url::parse(url)) << testing::PrintToString(url);
        }
      }
    }
    // Without the NUL the same texts are admitted, so the refusals above are the NUL's doing.
    const bool local_server = origin.ends_with(":51050");
    EXPECT_EQ(acl->decide("plugin:event|listen", "main", "main", remote(origin + "/session")).has_value(),
              !local_server);
    auto plain = url::parse(origin + "/session");
    ASSERT_TRUE(plain);
    EXPECT_EQ(acl->admit_fetch(fetch->grants, *plain).has_value(), local_server);
  }
}

TEST(Scopes, FetchReachesOnlyTheLocalServer) {
  const auto acl = authority();
  auto route = acl->decide("plugin:http|fetch", "main", "main", remote("https://app.velmot.dev/"));
  ASSERT_TRUE(route.has_value());
  ASSERT_EQ(route->grants.size(), 1u);
  EXPECT_EQ(route->grants[0].scope_id, std::optional<uint64_t>(1));

  struct Case {
    std::string_view url;
    std::string_view refusal;  // empty: admitted
  } cases[] = {
      {"http://localhost:51050/session", ""},
      {"http://localhost:51051/a/b?c=d#e", ""},
      {"http://localhost:51052", ""},
      {"http://localhost:51053/", ""},
      {"http://LOCALHOST:51054/x", ""},
      {"http://127.0.0.1:51050/", "url not allowed on the configured scope: http://127.0.0.1:51050/"},
      {"http://[::1]:51050/", "url not allowed on the configured scope: http://[::1]:51050/"},
      {"http://localhost/", "url not allowed on the configured scope: http://localhost/"},
      {"http://localhost:80/", "url not allowed on the configured scope: http://localhost/"},
      {"http://localhost:51049/", "url not allowed on the configured scope: http://localhost:51049/"},
      {"http://localhost:51055/", "url not allowed on the configured scope: http://localhost:51055/"},
      {"https://localhost:51050/", "url not allowed on the configured scope: https://localhost:51050/"},
      {"https://app.velmot.dev/api", "url not allowed on the configured scope: https://app.velmot.dev/api"},
      {"ws://localhost:51050/ws", "scheme ws not supported"},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.url);
    ASSERT_TRUE(u.has_value()) << c.url;
    auto r = acl->admit_fetch(route->grants, *u);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.has_value() && *r == acl::FetchAdmission::kNetwork) << c.url;
    } else {
      ASSERT_FALSE(r.has_value()) << c.url;
      EXPECT_EQ(r.error().message, c.refusal);
    }
  }
  auto data_url = url::parse("data:text/plain;base64,aGk=");
  ASSERT_TRUE(data_url.has_value());
  EXPECT_EQ(acl->admit_fetch(route->grants, *data_url), acl::FetchAdmission::kDataUrl);
}

TEST(Scopes, OpenerAdmitsMailPhoneAndWebUrlsWithoutAProgram) {
  const auto acl = authority();
  auto route = acl->decide("plugin:opener|open_url", "main", "main", remote("https://app.velmot.dev/"));
  ASSERT_TRUE(route.has_value());
  const std::optional<std::string> none;
  struct Case {
    std::string_view url;
    std::optional<std::string> with;
    bool admitted;
  } cases[] = {
      {"mailto:someone@example.com", none, true},
      {"mailto:", none, true},
      {"tel:+44123456", none, true},
      {"http://example.com", none, true},
      {"https://docs.velmot.dev/guide", none, true},
      {"HTTPS://example.com", none, false},
      {"Mailto:a@b.c", none, false},
      {"file:///etc/passwd", none, false},
      {"ftp://example.com/", none, false},
      {"http:/example.com", none, false},
      {"https://example.com", "firefox", false},
      {"mailto:a@b.c", "/usr/bin/thunderbird", false},
  };
  for (const auto& c : cases) {
    auto r = acl->admit_open_url(route->grants, c.url, c.with);
    EXPECT_EQ(r.has_value(), c.admitted) << c.url;
    if (!c.admitted && !r) {
      EXPECT_EQ(r.error().message,
                "Not allowed to open url " + std::string(c.url) + (c.with ? " with " + *c.with : std::string()));
    }
  }
}

TEST(Permissions, OauthCatalogueEntry) {
  const auto& catalogue = authority()->permissions();
  ASSERT_TRUE(catalogue.contains("oauth"));
  std::vector<std::string> ids;
  for (const auto& p : catalogue.at("oauth")) ids.push_back(p.identifier);
  EXPECT_EQ(ids, (std::vector<std::string>{"allow-cancel", "allow-start", "deny-cancel", "deny-start"}));
  EXPECT_EQ(catalogue.at("oauth")[1].allow, std::vector<std::string>{"start"});
  EXPECT_EQ(catalogue.at("oauth")[2].deny, std::vector<std::string>{"cancel"});
}

}  // namespace
