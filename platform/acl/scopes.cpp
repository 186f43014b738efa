#include <fmt/format.h>

#include <algorithm>

#include "platform/acl/acl.h"
#include "platform/json/json.h"

namespace acl {

vel::Result<FetchUrlEntry> FetchUrlEntry::read(const ScopeItem& item) {
  const ScopeItem* text = &item;
  if (item.is_object()) {
    const auto it = item.find("url");
    text = it == item.end() ? nullptr : &*it;
  }
  if (text == nullptr || !text->is_string()) {
    return vel::fail(fmt::format("invalid HTTP scope entry {}: expected a URL pattern text or an object with a "
                                 "text \"url\"",
                                 json::write_compact(item)));
  }
  auto pattern = OriginPattern::compile(text->get_ref<const std::string&>());
  if (!pattern) return std::unexpected(pattern.error());
  return FetchUrlEntry{std::move(*pattern)};
}

vel::Result<OpenerUrlEntry> OpenerUrlEntry::read(const ScopeItem& item) {
  auto invalid = [&](std::string_view why) {
    return vel::fail(fmt::format("invalid opener scope entry {}: {}", json::write_compact(item), why));
  };
  if (!item.is_object()) return invalid("expected an object with a text \"url\" or \"path\"");

  OpenerUrlEntry entry;
  if (const auto u = item.find("url"); u != item.end()) {
    if (!u->is_string()) return invalid("\"url\" must be a text");
    auto glob = LabelPattern::compile(u->get_ref<const std::string&>());
    if (!glob) return std::unexpected(glob.error());
    entry.url = std::move(*glob);
    if (const auto app = item.find("app"); app != item.end()) {
      if (app->is_boolean()) {
        entry.program = app->get<bool>() ? Program::kAny : Program::kNever;
      } else if (app->is_string()) {
        entry.program = Program::kExactly;
        entry.exact_program = app->get<std::string>();
      } else {
        return invalid("\"app\" must be a boolean or a text");
      }
    }
    return entry;
  }
  if (const auto p = item.find("path"); p != item.end()) {
    // A path entry serves only the opener's path command; it is checked here so that a broken
    // pattern still shows, but it never admits a URL.
    if (!p->is_string()) return invalid("\"path\" must be a text");
    if (auto glob = LabelPattern::compile(p->get_ref<const std::string&>()); !glob) {
      return std::unexpected(glob.error());
    }
    return entry;
  }
  return invalid("expected an object with a text \"url\" or \"path\"");
}

bool OpenerUrlEntry::matches(std::string_view url_text, const std::optional<std::string>& with) const {
  if (!url || !url->matches(url_text)) return false;
  switch (program) {
    case Program::kNone:
      return !with.has_value();
    case Program::kAny:
      return true;
    case Program::kNever:
      return false;
    case Program::kExactly:
      return with.has_value() && *with == exact_program;
  }
  return false;
}

vel::Result<FetchAdmission> check_fetch_url(const url::Url& target, const CallScope<FetchUrlEntry>& scope) {
  if (target.scheme == "data") return FetchAdmission::kDataUrl;
  if (target.scheme != "http" && target.scheme != "https") {
    return vel::fail(fmt::format("scheme {} not supported", target.scheme));
  }
  auto hit = [&](const auto& list) {
    return std::ranges::any_of(list, [&](const auto& entry) { return entry->matches(target); });
  };
  if (!hit(scope.deny) && hit(scope.allow)) return FetchAdmission::kNetwork;
  return vel::fail(fmt::format("url not allowed on the configured scope: {}", target.href()));
}

vel::Status check_open_url(std::string_view url_text, const std::optional<std::string>& with,
                           const CallScope<OpenerUrlEntry>& scope) {
  auto hit = [&](const auto& list) {
    return std::ranges::any_of(list, [&](const auto& entry) { return entry->matches(url_text, with); });
  };
  if (!hit(scope.deny) && hit(scope.allow)) return vel::ok();
  return vel::fail(fmt::format("Not allowed to open url {}{}", url_text, with ? " with " + *with : std::string()));
}

// ---- typed entries, read once per list and kept ----

template <class Entry>
using TypedList = std::vector<std::shared_ptr<const Entry>>;

template <class Entry>
vel::Result<std::shared_ptr<const TypedList<Entry>>> Authority::typed(const std::string& cache_key,
                                                                     const std::vector<ScopeItem>& items) const {
  using Cached = vel::Result<std::shared_ptr<const TypedList<Entry>>>;
  // Caller holds mutex_.
  if (const auto it = typed_cache_.find(cache_key); it != typed_cache_.end()) {
    return *std::static_pointer_cast<const Cached>(it->second);
  }
  Cached result = [&]() -> Cached {
    auto list = std::make_shared<TypedList<Entry>>();
    for (const auto& item : items) {
      auto entry = Entry::read(item);
      if (!entry) return std::unexpected(entry.error());
      list->push_back(std::make_shared<const Entry>(std::move(*entry)));
    }
    return std::shared_ptr<const TypedList<Entry>>(std::move(list));
  }();
  typed_cache_.emplace(cache_key, std::make_shared<const Cached>(result));
  return result;
}

template <class Entry>
vel::Result<CallScope<Entry>> Authority::collect_call_scope(const std::vector<GrantEntry>& grants,
                                                            std::string_view plugin) const {
  CallScope<Entry> scope;
  // Appends the typed entries of one store entry to both lists; the lock covers one store entry.
  auto add = [&](const std::string& key, const ScopeLists& lists) -> vel::Status {
    std::shared_ptr<const TypedList<Entry>> allow, deny;
    {
      const std::lock_guard lock(mutex_);
      auto a = typed<Entry>(fmt::format("{}/allow/{}", Entry::kind, key), lists.allow);
      if (!a) return std::unexpected(a.error());
      auto d = typed<Entry>(fmt::format("{}/deny/{}", Entry::kind, key), lists.deny);
      if (!d) return std::unexpected(d.error());
      allow = std::move(*a);
      deny = std::move(*d);
    }
    scope.allow.insert(scope.allow.end(), allow->begin(), allow->end());
    scope.deny.insert(scope.deny.end(), deny->begin(), deny->end());
    return vel::ok();
  };
  for (const auto& grant : grants) {
    if (!grant.scope_id) continue;
    const auto it = data_.command_scopes.find(*grant.scope_id);
    if (it == data_.command_scopes.end()) continue;  // create() refuses such ids
    if (auto ok = add(fmt::format("id:{}", *grant.scope_id), it->second); !ok) return std::unexpected(ok.error());
  }
  if (const auto it = data_.global_scopes.find(plugin); it != data_.global_scopes.end()) {
    if (auto ok = add(fmt::format("plugin:{}", plugin), it->second); !ok) return std::unexpected(ok.error());
  }
  return scope;
}

template vel::Result<CallScope<FetchUrlEntry>> Authority::collect_call_scope<FetchUrlEntry>(
    const std::vector<GrantEntry>&, std::string_view) const;
template vel::Result<CallScope<OpenerUrlEntry>> Authority::collect_call_scope<OpenerUrlEntry>(
    const std::vector<GrantEntry>&, std::string_view) const;

vel::Result<FetchAdmission> Authority::admit_fetch(const std::vector<GrantEntry>& grants,
                                                   const url::Url& target) const {
  auto scope = collect_call_scope<FetchUrlEntry>(grants, "http");
  if (!scope) return std::unexpected(scope.error());
  return check_fetch_url(target, *scope);
}

vel::Status Authority::admit_open_url(const std::vector<GrantEntry>& grants, std::string_view url_text,
                                      const std::optional<std::string>& with) const {
  auto scope = collect_call_scope<OpenerUrlEntry>(grants, "opener");
  if (!scope) return std::unexpected(scope.error());
  return check_open_url(url_text, with, *scope);
}

}  // namespace acl
