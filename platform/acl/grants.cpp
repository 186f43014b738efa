#include <fmt/format.h>

#include <algorithm>

#include "platform/acl/acl.h"

namespace acl {
namespace {

bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  return std::ranges::any_of(patterns, [&](const LabelPattern& p) { return p.matches(label); });
}

// The calling page, parsed once per call: a URL that does not parse can match no remote entry.
struct Caller {
  bool local = false;
  std::optional<url::Url> page;
};

Caller classify(const CallOrigin& origin) {
  Caller caller{origin.local, std::nullopt};
  if (!origin.local) {
    if (auto parsed = url::parse(origin.url)) caller.page = std::move(*parsed);
  }
  return caller;
}

bool entry_matches(const GrantEntry& entry, std::string_view window, std::string_view webview,
                   const Caller& caller) {
  const bool context_ok = std::visit(
      [&](const auto& ctx) {
        using T = std::decay_t<decltype(ctx)>;
        if constexpr (std::is_same_v<T, LocalContext>) {
          return caller.local;
        } else {
          return !caller.local && caller.page && ctx.origin.test(*caller.page);
        }
      },
      entry.context);
  return context_ok && (any_matches(entry.webviews, webview) || any_matches(entry.windows, window));
}

std::vector<GrantEntry> matching(const std::vector<GrantEntry>& entries, std::string_view window,
                                 std::string_view webview, const Caller& caller) {
  std::vector<GrantEntry> out;
  for (const auto& entry : entries) {
    if (entry_matches(entry, window, webview, caller)) out.push_back(entry);
  }
  return out;
}

}  // namespace

std::vector<GrantEntry> match_grants(const std::vector<GrantEntry>& entries, std::string_view window,
                                     std::string_view webview, const CallOrigin& origin) {
  return matching(entries, window, webview, classify(origin));
}

std::vector<GrantEntry> check_command_grant(const GrantTable& table, std::string_view key,
                                            std::string_view window, std::string_view webview,
                                            const CallOrigin& origin) {
  const auto it = table.find(key);
  if (it == table.end()) return {};
  return match_grants(it->second, window, webview, origin);
}

vel::Result<std::shared_ptr<const Authority>> Authority::create(AuthorityData data) {
  for (const auto& [key, entries] : data.grants) {
    if (entries.empty()) return vel::fail(fmt::format("grant table: command {} has no entries", key));
    for (const auto& entry : entries) {
      if (entry.scope_id && !data.command_scopes.contains(*entry.scope_id)) {
        return vel::fail(fmt::format("grant table: command {} names unknown scope {}", key, *entry.scope_id));
      }
    }
  }
  for (const auto& entry : data.app_command_grants) {
    if (entry.scope_id) return vel::fail("grant table: the application's own commands take no scope");
  }
  return std::shared_ptr<const Authority>(new Authority(std::move(data)));
}

std::vector<GrantEntry> Authority::check_command_grant(std::string_view key, std::string_view window,
                                                       std::string_view webview, const CallOrigin& origin) const {
  const std::vector<GrantEntry>* entries = nullptr;
  {
    const std::lock_guard lock(mutex_);
    const auto it = data_.grants.find(key);
    if (it == data_.grants.end()) return {};
    entries = &it->second;
  }
  // The table never changes after create(), so its entries are read without the lock.
  return match_grants(*entries, window, webview, origin);
}

vel::Result<CallRoute> Authority::decide(std::string_view name, std::string_view window, std::string_view webview,
                                         const CallOrigin& origin) const {
  constexpr std::string_view kPluginPrefix = "plugin:";
  auto split_plugin = [&](CallRoute::Target target) {
    CallRoute route;
    route.target = target;
    const std::string_view rest = name.substr(kPluginPrefix.size());
    const size_t bar = rest.find('|');
    route.plugin = std::string(rest.substr(0, bar));
    route.command = bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1));
    return route;
  };

  if (name == kFetchChannelCommand) return split_plugin(CallRoute::Target::kInternal);

  // Every bare name is the application's to answer: the contexts of its own commands admit
  // it, and a name that its table does not know is then "not found" there, not refused here.
  std::vector<GrantEntry> grants;
  const bool own = !name.starts_with(kPluginPrefix);
  if (own) {
    grants = match_grants(data_.app_command_grants, window, webview, origin);
  } else {
    grants = check_command_grant(name, window, webview, origin);
  }
  if (grants.empty()) return vel::fail(fmt::format("Command {} not allowed by ACL", name));

  CallRoute route;
  if (own) {
    route.target = CallRoute::Target::kApp;
    route.command = std::string(name);
  } else {
    route = split_plugin(CallRoute::Target::kPlugin);
  }
  route.grants = std::move(grants);
  return route;
}

}  // namespace acl
