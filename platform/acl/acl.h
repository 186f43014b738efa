#pragma once
// Grants and scopes of the command bridge.
//
// A grant decides whether a page may call a command at all, by the command's name, the label of
// the calling window (or web view) and where the calling page is. A scope decides what a granted
// call may act on: the HTTP client's `fetch` and the URL opener's `open_url` hold their targets
// to allow and deny lists. Everything here is fixed data handed over once, before any window
// exists; the patterns are compiled when the data is built, so deciding a call parses no pattern.
//
// The bridge asks `Authority::decide` for every page call and routes the call by its answer; a
// plug-in command that takes a scope asks `admit_fetch` / `admit_open_url` (or collects its
// typed entries with `collect_call_scope`) with the grant entries that admitted the call.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/common/error.h"
#include "platform/url/glob.h"
#include "platform/url/url.h"
#include "platform/url/url_pattern.h"

namespace acl {

// The framework's internal command by which a page collects the buffered data of a streaming
// channel. The data it hands out belongs to a call that was already decided, so it is let
// through unchecked; `decide` routes it to the plug-in "__internal", which the bridge serves.
inline constexpr std::string_view kFetchChannelCommand = "plugin:__internal|fetch_channel_data";

// An origin pattern: a URL Pattern constructor string such as "https://app.example.com" or
// "http://localhost:3000", compiled once. Without a port only the scheme's default port matches;
// path, query and fragment match anything when the text leaves them out.
using OriginPattern = url::UrlPattern;
// A window or web-view label pattern: shell-style wildcards over the whole label.
using LabelPattern = url::Glob;

// The application's own content (the embedded pages).
struct LocalContext {};
// A remote page whose URL the pattern accepts.
struct RemoteContext {
  OriginPattern origin;
};
using GrantContext = std::variant<LocalContext, RemoteContext>;

struct GrantEntry {
  GrantContext context;
  std::vector<LabelPattern> windows;   // the calling web view's window label must match one
  std::vector<LabelPattern> webviews;  // ... or its own label one of these
  std::optional<uint64_t> scope_id;    // key into the CommandScopeStore
};

// Command key ("plugin:NAME|cmd", compared byte for byte) -> its non-empty, ordered entries.
using GrantTable = std::map<std::string, std::vector<GrantEntry>, std::less<>>;

// Where a call comes from, as the bridge classifies the calling page from what the engine
// reports (never from the page's data): the application's own content, or a remote page.
struct CallOrigin {
  bool local = false;
  std::string url;  // the remote page's URL; ignored for local content
};

// The entries of `entries` that admit a call from `window`/`webview` at `origin`, in their order.
// A remote origin whose URL does not parse matches no remote entry.
std::vector<GrantEntry> match_grants(const std::vector<GrantEntry>& entries, std::string_view window,
                                     std::string_view webview, const CallOrigin& origin);

// The matching entries of `key` in `table`; empty when the key has none or none matches.
std::vector<GrantEntry> check_command_grant(const GrantTable& table, std::string_view key,
                                            std::string_view window, std::string_view webview,
                                            const CallOrigin& origin);

// ---- Scopes ----

// One stored scope entry. The entries of this system are objects {"url": pattern}.
using ScopeItem = nlohmann::json;

struct ScopeLists {
  std::vector<ScopeItem> allow;  // a target must match one of these ...
  std::vector<ScopeItem> deny;   // ... and none of these
};

using CommandScopeStore = std::map<uint64_t, ScopeLists>;                      // by scope id
using GlobalScopeStore = std::map<std::string, ScopeLists, std::less<>>;  // by plug-in name

// The HTTP client's reading of a scope item: a bare text or {"url": text}, the text an origin
// pattern compiled by the same rules ("/**" as a path admits every path).
struct FetchUrlEntry {
  static constexpr std::string_view kind = "fetch";
  OriginPattern pattern;

  static vel::Result<FetchUrlEntry> read(const ScopeItem& item);
  bool matches(const url::Url& target) const { return pattern.test(target); }
};

// The URL opener's reading of a scope item: {"url": wildcard pattern over the whole URL text,
// "app": program condition}, or a path entry {"path": ...}, which never matches a URL.
struct OpenerUrlEntry {
  static constexpr std::string_view kind = "opener";
  // From "app": absent -> the call must name no program; true -> any program or none;
  // false -> nothing; a text -> exactly that program.
  enum class Program { kNone, kAny, kNever, kExactly };

  std::optional<LabelPattern> url;  // absent for a path entry
  Program program = Program::kNone;
  std::string exact_program;  // for kExactly

  static vel::Result<OpenerUrlEntry> read(const ScopeItem& item);
  bool matches(std::string_view url_text, const std::optional<std::string>& with) const;
};

// The typed entries that apply to one call; shared handles into the authority's cache.
template <class Entry>
struct CallScope {
  std::vector<std::shared_ptr<const Entry>> allow;
  std::vector<std::shared_ptr<const Entry>> deny;
};

enum class FetchAdmission {
  kNetwork,  // admitted: the HTTP client goes on with the request
  kDataUrl,  // a data URL: the HTTP client decodes and answers it itself, no request is made
};

// http/https: deny before allow, refusal "url not allowed on the configured scope: {}" with the
// URL as written back by the parser; data: answered locally without the scope; any other
// scheme: "scheme {} not supported".
vel::Result<FetchAdmission> check_fetch_url(const url::Url& target, const CallScope<FetchUrlEntry>& scope);

// Matches the URL text exactly as given (no parsing), deny before allow; refusal
// "Not allowed to open url {}{}" with " with PROGRAM" when a program was named.
vel::Status check_open_url(std::string_view url_text, const std::optional<std::string>& with,
                           const CallScope<OpenerUrlEntry>& scope);

// ---- Permission catalogue ----

// A permission that a grant may name: the commands it allows or denies. Travels with the table;
// calls are decided by the grant table alone.
struct Permission {
  std::string identifier;  // e.g. "allow-start"
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};
// Plug-in or command-group name -> its permissions, ordered by identifier bytes.
using PermissionCatalogue = std::map<std::string, std::vector<Permission>, std::less<>>;

// ---- The authority ----

struct AuthorityData {
  GrantTable grants;
  // The application's own commands, called by bare names, and the entries that judge them.
  // The entries judge every bare name, listed or not: the application's table answers a name
  // it does not know with "not found".
  std::vector<std::string> app_commands;
  std::vector<GrantEntry> app_command_grants;
  CommandScopeStore command_scopes;
  GlobalScopeStore global_scopes;
  PermissionCatalogue permissions;
};

// How `decide` routes an admitted call.
struct CallRoute {
  enum class Target {
    kInternal,  // kFetchChannelCommand: the bridge's own, unchecked
    kPlugin,    // "plugin:NAME|cmd" -> plug-in NAME, command cmd
    kApp,       // one of the application's own commands
  };
  Target target = Target::kApp;
  std::string plugin;   // kInternal / kPlugin: the text between "plugin:" and the first "|"
  std::string command;  // after the first "|", or the bare name
  std::vector<GrantEntry> grants;  // the matching entries, for the command's scopes
};

class Authority {
 public:
  // Checks the data (non-empty entry lists, every scope id a key of the command scope store).
  static vel::Result<std::shared_ptr<const Authority>> create(AuthorityData data);

  // The decision for one page call: its route, or "Command {} not allowed by ACL" with the name
  // exactly as called.
  vel::Result<CallRoute> decide(std::string_view name, std::string_view window, std::string_view webview,
                                const CallOrigin& origin) const;

  std::vector<GrantEntry> check_command_grant(std::string_view key, std::string_view window,
                                              std::string_view webview, const CallOrigin& origin) const;

  // The scope entries of a call of plug-in `plugin` admitted by `grants`: the command scopes of
  // the entries' scope ids in order (repeats included), then the plug-in's global scope. Items are
  // read as `Entry` on first use and kept; an item that does not read fails every such call.
  template <class Entry>
  vel::Result<CallScope<Entry>> collect_call_scope(const std::vector<GrantEntry>& grants,
                                                   std::string_view plugin) const;

  // collect_call_scope + check for the two scoped commands.
  vel::Result<FetchAdmission> admit_fetch(const std::vector<GrantEntry>& grants, const url::Url& target) const;
  vel::Status admit_open_url(const std::vector<GrantEntry>& grants, std::string_view url_text,
                             const std::optional<std::string>& with) const;

  // The data as handed over (never changes).
  const GrantTable& grants() const { return data_.grants; }
  const std::vector<std::string>& app_commands() const { return data_.app_commands; }
  const std::vector<GrantEntry>& app_command_grants() const { return data_.app_command_grants; }
  const CommandScopeStore& command_scopes() const { return data_.command_scopes; }
  const GlobalScopeStore& global_scopes() const { return data_.global_scopes; }
  const PermissionCatalogue& permissions() const { return data_.permissions; }

  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

 private:
  explicit Authority(AuthorityData data) : data_(std::move(data)) {}

  template <class Entry>
  vel::Result<std::shared_ptr<const std::vector<std::shared_ptr<const Entry>>>> typed(
      const std::string& cache_key, const std::vector<ScopeItem>& items) const;

  AuthorityData data_;
  // One lock for the table lookups and the typed-entry cache.
  mutable std::mutex mutex_;
  // "KIND/allow/id:N" or "KIND/deny/plugin:NAME" -> the typed entries (or the reading's error) of
  // that list, type-erased to std::shared_ptr<const vel::Result<...>>.
  mutable std::map<std::string, std::shared_ptr<const void>, std::less<>> typed_cache_;
};

extern template vel::Result<CallScope<FetchUrlEntry>> Authority::collect_call_scope<FetchUrlEntry>(
    const std::vector<GrantEntry>&, std::string_view) const;
extern template vel::Result<CallScope<OpenerUrlEntry>> Authority::collect_call_scope<OpenerUrlEntry>(
    const std::vector<GrantEntry>&, std::string_view) const;

}  // namespace acl
