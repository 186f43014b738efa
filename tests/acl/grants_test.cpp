#include <gtest/gtest.h>

#include "tests/acl/fixture.h"

namespace {

using acl_test::entry;
using acl_test::local;
using acl_test::remote;

std::shared_ptr<const acl::Authority> authority() {
  acl::AuthorityData data;
  const std::vector<acl::GrantEntry> standard = {entry(std::nullopt), entry("https://app.example.com"),
                                                 entry("http://localhost:3000")};
  data.grants.emplace("plugin:event|listen", standard);
  auto twice = standard;
  twice.insert(twice.end(), standard.begin(), standard.end());
  data.grants.emplace("plugin:process|restart", twice);
  // A grant for a web view label alone, in any window.
  data.grants.emplace("plugin:panel|show", std::vector{entry(std::nullopt, {}, {"panel-?"})});
  data.app_commands = {"do_thing"};
  data.app_command_grants = standard;
  auto made = acl::Authority::create(std::move(data));
  EXPECT_TRUE(made.has_value());
  return *made;
}

struct OriginCase {
  std::string url;
  bool granted;
};

TEST(Grants, RemoteOriginsMatchSchemeHostAndPortExactly) {
  const auto acl = authority();
  const OriginCase cases[] = {
      {"https://app.example.com", true},
      {"https://app.example.com/", true},
      {"https://app.example.com/deep/path?q=1#frag", true},
      {"https://app.example.com:443/x", true},  // the default port, written out
      {"https://APP.Example.COM/x", true},      // hosts compare after parsing
      {"https://app.example.com:8443/", false},
      {"http://app.example.com/", false},
      {"https://eu.app.example.com/", false},
      {"https://app.example.com.evil.test/", false},
      {"https://example.com/", false},
      {"wss://app.example.com/", false},
      {"http://localhost:3000", true},
      {"http://localhost:3000/any/path?x#y", true},
      {"http://127.0.0.1:3000/", false},
      {"http://localhost:3001/", false},
      {"http://localhost/", false},
      {"https://localhost:3000/", false},
      {"http://[::1]:3000/", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!acl->check_command_grant("plugin:event|listen", "main", "main", remote(c.url)).empty(), c.granted)
        << c.url;
  }
}

TEST(Grants, LocalAndRemoteEntriesNeverStandInForEachOther) {
  acl::GrantTable table;
  table.emplace("plugin:a|local", std::vector{entry(std::nullopt)});
  table.emplace("plugin:a|remote", std::vector{entry("https://app.example.com")});
  EXPECT_EQ(acl::check_command_grant(table, "plugin:a|local", "main", "main", local()).size(), 1u);
  // A remote page is not local content, whatever its URL says.
  EXPECT_TRUE(acl::check_command_grant(table, "plugin:a|local", "main", "main", remote("app://localhost/")).empty());
  // Local content carrying a URL is still local.
  EXPECT_TRUE(acl::check_command_grant(table, "plugin:a|remote", "main", "main",
                                       acl::CallOrigin{true, "https://app.example.com/"})
                  .empty());
  EXPECT_TRUE(acl::check_command_grant(table, "plugin:a|missing", "main", "main", local()).empty());
}

TEST(Grants, WindowOrWebviewLabelMustMatch) {
  const auto acl = authority();
  struct Case {
    std::string_view command, window, webview;
    bool granted;
  } cases[] = {
      {"plugin:event|listen", "main", "main", true},
      {"plugin:event|listen", "main", "anything", true},  // the window decides here
      {"plugin:event|listen", "splashscreen", "splashscreen", false},
      {"plugin:event|listen", "other", "main", false},  // a web view named main elsewhere
      {"plugin:event|listen", "Main", "Main", false},
      {"plugin:event|listen", "main2", "main2", false},
      {"plugin:panel|show", "any", "panel-1", true},
      {"plugin:panel|show", "main", "panel-12", false},
      {"plugin:panel|show", "main", "main", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!acl->check_command_grant(c.command, c.window, c.webview, local()).empty(), c.granted)
        << c.command << " " << c.window << "/" << c.webview;
  }
}

TEST(Grants, MatchesKeepTableOrderAndRepeats) {
  const auto acl = authority();
  const auto restart = acl->check_command_grant("plugin:process|restart", "main", "main", local());
  ASSERT_EQ(restart.size(), 2u);  // both copies of the local entry
  EXPECT_TRUE(std::holds_alternative<acl::LocalContext>(restart[0].context));
  const auto remote_hits =
      acl->check_command_grant("plugin:process|restart", "main", "main", remote("http://localhost:3000/"));
  ASSERT_EQ(remote_hits.size(), 2u);
  EXPECT_EQ(std::get<acl::RemoteContext>(remote_hits[0].context).origin.source(), "http://localhost:3000");
}

TEST(Decide, RoutesGrantedCallsAndRefusesTheRestByName) {
  const auto acl = authority();
  const auto dashboard = remote("https://app.example.com/home");

  auto plugin = acl->decide("plugin:event|listen", "main", "main", dashboard);
  ASSERT_TRUE(plugin.has_value());
  EXPECT_EQ(plugin->target, acl::CallRoute::Target::kPlugin);
  EXPECT_EQ(plugin->plugin, "event");
  EXPECT_EQ(plugin->command, "listen");
  EXPECT_EQ(plugin->grants.size(), 1u);

  // Any bare name from the application's contexts goes to its table, which alone knows its
  // names: near-misses of its commands included, exactly as called.
  for (std::string_view name : {"do_thing", "DO_THING", " do_thing", "event|listen", ""}) {
    auto own = acl->decide(name, "main", "main", local());
    ASSERT_TRUE(own.has_value()) << name;
    EXPECT_EQ(own->target, acl::CallRoute::Target::kApp);
    EXPECT_EQ(own->command, name);
  }

  struct Refused {
    std::string_view name, window;
    acl::CallOrigin origin;
  } refused[] = {
      {"plugin:event|listen", "splashscreen", local()},
      {"plugin:Event|listen", "main", local()},
      {"plugin:event|Listen", "main", local()},
      {"plugin:event|listen ", "main", local()},
      {"plugin:event|emit", "main", local()},
      {"do_thing", "splashscreen", local()},
      {"do_thing", "main", remote("https://elsewhere.example/")},
      {"DO_THING", "main", remote("https://elsewhere.example/")},
      {"plugin:do_thing", "main", local()},
  };
  for (const auto& r : refused) {
    auto d = acl->decide(r.name, r.window, r.window, r.origin);
    ASSERT_FALSE(d.has_value()) << r.name;
    EXPECT_EQ(d.error().message, "Command " + std::string(r.name) + " not allowed by ACL");
  }
}

TEST(Decide, ChannelFetchIsLetThroughFromAnywhere) {
  const auto acl = authority();
  auto d = acl->decide(acl::kFetchChannelCommand, "splashscreen", "x", remote("https://evil.example/"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->target, acl::CallRoute::Target::kInternal);
  EXPECT_EQ(d->plugin, "__internal");
  EXPECT_EQ(d->command, "fetch_channel_data");
  EXPECT_TRUE(d->grants.empty());
}

TEST(Decide, PluginNameIsSplitAtTheFirstBar) {
  acl::AuthorityData data;
  data.grants.emplace("plugin:a|b|c", std::vector{entry(std::nullopt)});
  auto acl = acl::Authority::create(std::move(data));
  ASSERT_TRUE(acl.has_value());
  auto d = (*acl)->decide("plugin:a|b|c", "main", "main", local());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->plugin, "a");
  EXPECT_EQ(d->command, "b|c");
}

TEST(Authority, RefusesInconsistentData) {
  {
    acl::AuthorityData data;
    data.grants.emplace("plugin:http|fetch", std::vector{entry(std::nullopt, {"main"}, {}, 7)});
    auto made = acl::Authority::create(std::move(data));
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message, "grant table: command plugin:http|fetch names unknown scope 7");
  }
  {
    acl::AuthorityData data;
    data.grants.emplace("plugin:x|y", std::vector<acl::GrantEntry>{});
    EXPECT_FALSE(acl::Authority::create(std::move(data)).has_value());
  }
}

}  // namespace
