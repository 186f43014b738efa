#include <gtest/gtest.h>

#include <thread>

#include "tests/acl/fixture.h"

namespace {

using acl_test::entry;
using nlohmann::json;

acl::ScopeLists lists(std::vector<json> allow, std::vector<json> deny = {}) {
  return acl::ScopeLists{std::move(allow), std::move(deny)};
}

url::Url parsed(std::string_view text) {
  auto u = url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return *u;
}

std::shared_ptr<const acl::Authority> make(acl::AuthorityData data) {
  auto made = acl::Authority::create(std::move(data));
  EXPECT_TRUE(made.has_value()) << made.error().message;
  return *made;
}

TEST(CollectCallScope, WalksScopeIdsInOrderThenTheGlobalScope) {
  acl::AuthorityData data;
  data.command_scopes.emplace(1, lists({{{"url", "http://one.test"}}}, {{{"url", "http://one.test/blocked/*"}}}));
  data.command_scopes.emplace(2, lists({"http://two.test"}));  // a bare text reads too
  data.global_scopes.emplace("http", lists({{{"url", "http://global.test"}}}));
  data.global_scopes.emplace("other", lists({{{"url", "http://other.test"}}}));
  const auto acl = make(std::move(data));

  const std::vector<acl::GrantEntry> grants = {entry(std::nullopt, {"main"}, {}, 2), entry(std::nullopt),
                                               entry(std::nullopt, {"main"}, {}, 1),
                                               entry(std::nullopt, {"main"}, {}, 2)};
  auto scope = acl->collect_call_scope<acl::FetchUrlEntry>(grants, "http");
  ASSERT_TRUE(scope.has_value()) << scope.error().message;
  std::vector<std::string> allow, deny;
  for (const auto& e : scope->allow) allow.push_back(e->pattern.source());
  for (const auto& e : scope->deny) deny.push_back(e->pattern.source());
  EXPECT_EQ(allow, (std::vector<std::string>{"http://two.test", "http://one.test", "http://two.test",
                                             "http://global.test"}));
  EXPECT_EQ(deny, std::vector<std::string>{"http://one.test/blocked/*"});

  // Typed entries are read once and shared by later calls.
  auto again = acl->collect_call_scope<acl::FetchUrlEntry>(grants, "http");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->allow[0].get(), scope->allow[0].get());
  EXPECT_EQ(again->allow[0].get(), again->allow[2].get());

  auto none = acl->collect_call_scope<acl::FetchUrlEntry>({entry(std::nullopt)}, "nothing");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->allow.empty());
  EXPECT_TRUE(none->deny.empty());
}

TEST(CollectCallScope, AnUnreadableItemFailsEveryCallThatNeedsIt) {
  struct Case {
    json item;
    std::string_view error_start;
  } cases[] = {
      {json(42), "invalid HTTP scope entry 42"},
      {json::object({{"path", "/x"}}), "invalid HTTP scope entry"},
      {json::object({{"url", true}}), "invalid HTTP scope entry"},
      {json::object({{"url", "http://x.test/(a|b)"}}), ""},  // the pattern engine's own text
  };
  for (const auto& c : cases) {
    acl::AuthorityData data;
    data.command_scopes.emplace(1, lists({{{"url", "http://fine.test"}}, c.item}));
    const auto acl = make(std::move(data));
    const std::vector<acl::GrantEntry> grants = {entry(std::nullopt, {"main"}, {}, 1)};
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto scope = acl->collect_call_scope<acl::FetchUrlEntry>(grants, "http");
      ASSERT_FALSE(scope.has_value()) << c.item.dump();
      EXPECT_TRUE(scope.error().message.starts_with(c.error_start)) << scope.error().message;
      EXPECT_FALSE(acl->admit_fetch(grants, parsed("http://fine.test/")).has_value());
    }
  }
}

TEST(CheckFetchUrl, SchemesDenyBeforeAllowAndRefusalTexts) {
  acl::AuthorityData data;
  data.command_scopes.emplace(
      1, lists({{{"url", "http://localhost:51050/**"}}, {{"url", "https://api.test"}}},
               {{{"url", "https://api.test/admin/*"}}}));
  const auto acl = make(std::move(data));
  const std::vector<acl::GrantEntry> grants = {entry(std::nullopt, {"main"}, {}, 1)};

  struct Case {
    std::string_view url;
    std::string_view refusal;  // empty: admitted for the network
  } cases[] = {
      {"http://localhost:51050/session", ""},
      {"http://localhost:51050", ""},
      {"http://LOCALHOST:51050/x?y#z", ""},
      {"https://api.test/v1/things", ""},
      {"https://api.test/admin/users", "url not allowed on the configured scope: https://api.test/admin/users"},
      {"http://localhost:51051/", "url not allowed on the configured scope: http://localhost:51051/"},
      {"http://127.0.0.1:51050/", "url not allowed on the configured scope: http://127.0.0.1:51050/"},
      {"HTTP://Localhost:51052", "url not allowed on the configured scope: http://localhost:51052/"},
      {"ws://localhost:51050/ws", "scheme ws not supported"},
      {"file:///etc/passwd", "scheme file not supported"},
      {"ftp://localhost:51050/", "scheme ftp not supported"},
  };
  for (const auto& c : cases) {
    auto r = acl->admit_fetch(grants, parsed(c.url));
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << c.url << ": " << r.error().message;
      EXPECT_EQ(*r, acl::FetchAdmission::kNetwork);
    } else {
      ASSERT_FALSE(r.has_value()) << c.url;
      EXPECT_EQ(r.error().message, c.refusal);
    }
  }

  // Data URLs are answered by the client itself, scope or no scope.
  auto data_url = acl->admit_fetch({entry(std::nullopt)}, parsed("data:text/plain,hello"));
  ASSERT_TRUE(data_url.has_value());
  EXPECT_EQ(*data_url, acl::FetchAdmission::kDataUrl);
  // Without any scope nothing is reachable.
  EXPECT_FALSE(acl->admit_fetch({entry(std::nullopt)}, parsed("http://localhost:51050/")).has_value());
}

TEST(CheckOpenUrl, ProgramConditionsPathEntriesAndDeny) {
  acl::AuthorityData data;
  data.global_scopes.emplace(
      "opener", lists({{{"url", "https://*"}},
                       {{"url", "mailto:*"}, {"app", true}},
                       {{"url", "tel:*"}, {"app", false}},
                       {{"url", "sms:*"}, {"app", "messenger"}},
                       {{"path", "*"}}},
                      {{{"url", "https://blocked.test/*"}}}));
  const auto acl = make(std::move(data));
  const std::vector<acl::GrantEntry> grants = {entry(std::nullopt)};
  const std::optional<std::string> none;

  struct Case {
    std::string_view url;
    std::optional<std::string> with;
    bool admitted;
  } cases[] = {
      {"https://x.test/", none, true},
      {"https://x.test/", "firefox", false},  // no "app": only calls that name no program
      {"mailto:", none, true},
      {"mailto:a@b.test", "thunderbird", true},
      {"tel:+123", none, false},
      {"tel:+123", "dialer", false},
      {"sms:+1", "messenger", true},
      {"sms:+1", "Messenger", false},
      {"sms:+1", none, false},
      {"https://blocked.test/x", none, false},
      {"/etc/passwd", none, false},  // the path entry never admits a URL
      {"HTTPS://x.test/", none, false},
  };
  for (const auto& c : cases) {
    auto r = acl->admit_open_url(grants, c.url, c.with);
    EXPECT_EQ(r.has_value(), c.admitted) << c.url << " with " << c.with.value_or("-");
    if (!c.admitted && !r.has_value()) {
      EXPECT_EQ(r.error().message,
                "Not allowed to open url " + std::string(c.url) + (c.with ? " with " + *c.with : std::string()));
    }
  }

  for (const json& bad : {json("https://*"), json::object({{"url", 1}}), json::object({{"url", "x"}, {"app", 1}}),
                          json::object({{"other", "x"}}), json::object({{"url", "[a-"}})}) {
    EXPECT_FALSE(acl::OpenerUrlEntry::read(bad).has_value()) << bad.dump();
  }
}

TEST(CollectCallScope, ConcurrentFirstUseReadsOneSharedList) {
  acl::AuthorityData data;
  data.global_scopes.emplace("opener", lists({{{"url", "https://*"}}}));
  data.grants.emplace("plugin:opener|open_url", std::vector{entry(std::nullopt)});
  const auto acl = make(std::move(data));
  std::vector<const acl::OpenerUrlEntry*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      auto route = acl->decide("plugin:opener|open_url", "main", "main", acl_test::local());
      if (!route) return;
      auto scope = acl->collect_call_scope<acl::OpenerUrlEntry>(route->grants, "opener");
      if (scope && !scope->allow.empty()) seen[i] = scope->allow[0].get();
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
