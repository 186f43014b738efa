#include <gtest/gtest.h>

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

// "local" or the remote pattern's text, one per entry.
std::vector<std::string> contexts(const std::vector<acl::GrantEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (std::holds_alternative<acl::LocalContext>(e.context)) {
      out.push_back("local");
    } else {
      out.push_back(std::get<acl::RemoteContext>(e.context).origin.source());
    }
  }
  return out;
}

TEST(GrantTable, EveryKeyHoldsTheStandardEntrySet) {
  const auto& table = authority()->grants();
  EXPECT_EQ(table.size(), 105u);
  const std::vector<std::string> standard = {"local", "https://app.velmot.dev", "https://staging.velmot.dev",
                                             "http://localhost:3000"};
  for (const auto& [key, entries] : table) {
    std::vector<std::string> got = contexts(entries);
    std::vector<std::string> expected = standard;
    if (key == "plugin:process|restart") expected.insert(expected.end(), standard.begin(), standard.end());
    if (key.starts_with("plugin:updater|")) expected.push_back("local");
    EXPECT_EQ(got, expected) << key;
    for (const auto& e : entries) {
      ASSERT_EQ(e.windows.size(), 1u) << key;
      EXPECT_EQ(e.windows[0].source(), "main");
      EXPECT_TRUE(e.webviews.empty());
      EXPECT_EQ(e.scope_id, key == "plugin:http|fetch" ? std::optional<uint64_t>(1) : std::nullopt) << key;
    }
  }
  EXPECT_EQ(authority()->app_command_grants().size(), 4u);
  EXPECT_EQ(authority()->app_commands().size(), 10u);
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
      {"PLUGIN:window|title", "main", "main", kLocal, false},
      {"plugin:app|framework_version", "main", "main", remote("https://app.velmot.dev/"), true},
      {"plugin:oauth|start", "main", "main", remote("https://app.velmot.dev/"), true},
      {"plugin:oauth|cancel", "main", "main", remote("https://staging.velmot.dev/"), true},
      {"install_velmot", "main", "main", remote("https://staging.velmot.dev/settings"), true},
      {"install_velmot", "splashscreen", "splashscreen", kLocal, false},
      {"get_staging_mode", "main", "main", remote("http://localhost:3000/"), true},
      {"get_staging_mode", "main", "main", remote("https://example.com/"), false},
      {"Install_velmot", "main", "main", kLocal, false},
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
