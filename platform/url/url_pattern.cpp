// Each component pattern becomes a small automaton that is run over the component's text in one
// pass (a set of live states per byte): linear in the text, no recursion, so no URL a page hands
// over can make matching slow or deep.
#include "platform/url/url_pattern.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "platform/url/encoding.h"
#include "platform/url/pattern_parts.h"

namespace url {
namespace {

using detail::Part;

class Automaton {
 public:
  // Builds the machine for a whole-text match of the part list.
  static Automaton build(const std::vector<Part>& parts, const detail::PatternOptions& options) {
    Automaton a;
    a.states_.push_back(State{State::kMatch, 0, -1, -1});
    int next = 0;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) next = a.part(*it, options, next);
    a.start_ = next;
    return a;
  }

  bool matches(std::string_view text) const {
    std::vector<int> current, following;
    std::vector<unsigned> seen(states_.size(), 0);
    unsigned generation = 1;
    add(current, start_, seen, generation);
    for (char ch : text) {
      const auto b = static_cast<unsigned char>(ch);
      following.clear();
      ++generation;
      for (int s : current) {
        const State& st = states_[s];
        if ((st.kind == State::kByte && b == st.byte) || (st.kind == State::kNotByte && b != st.byte) ||
            st.kind == State::kAny) {
          add(following, st.out, seen, generation);
        }
      }
      current.swap(following);
      if (current.empty()) return false;
    }
    for (int s : current) {
      if (states_[s].kind == State::kMatch) return true;
    }
    return false;
  }

 private:
  struct State {
    enum Kind { kMatch, kByte, kNotByte, kAny, kSplit } kind;
    unsigned char byte;
    int out, out2;
  };

  int add_state(State s) {
    states_.push_back(s);
    return static_cast<int>(states_.size()) - 1;
  }

  int literal(std::string_view text, int next) {
    for (auto it = text.rbegin(); it != text.rend(); ++it) {
      next = add_state(State{State::kByte, static_cast<unsigned char>(*it), next, -1});
    }
    return next;
  }

  // The group's own expression: up to the delimiter (at least one byte), or anything.
  int group_body(const Part& p, const detail::PatternOptions& options, int next) {
    const int loop = add_state(State{State::kSplit, 0, -1, next});
    int body;
    if (p.type == Part::kFullWildcard) {
      body = add_state(State{State::kAny, 0, loop, -1});
      states_[loop].out = body;
      return loop;  // zero or more
    }
    body = options.delimiter.empty()
               ? add_state(State{State::kAny, 0, loop, -1})
               : add_state(State{State::kNotByte, static_cast<unsigned char>(options.delimiter[0]), loop, -1});
    states_[loop].out = body;
    return body;  // one or more
  }

  // `make(next)` builds one occurrence; the modifier decides how often it may occur.
  template <class Make>
  int modified(Part::Modifier modifier, int next, Make make) {
    switch (modifier) {
      case Part::kNone:
        return make(next);
      case Part::kOptional:
        return add_state(State{State::kSplit, 0, make(next), next});
      case Part::kZeroOrMore:
      case Part::kOneOrMore: {
        const int loop = add_state(State{State::kSplit, 0, -1, next});
        const int body = make(loop);
        states_[loop].out = body;
        return modifier == Part::kZeroOrMore ? loop : body;
      }
    }
    return next;
  }

  int part(const Part& p, const detail::PatternOptions& options, int next) {
    if (p.type == Part::kFixedText) {
      return modified(p.modifier, next, [&](int n) { return literal(p.value, n); });
    }
    auto whole = [&](int n) { return literal(p.prefix, group_body(p, options, literal(p.suffix, n))); };
    if (p.prefix.empty() && p.suffix.empty()) {
      return modified(p.modifier, next, [&](int n) { return group_body(p, options, n); });
    }
    if (p.modifier == Part::kNone || p.modifier == Part::kOptional) return modified(p.modifier, next, whole);
    // Repeated with a prefix or suffix: prefix, body, then (suffix prefix body)*, then suffix;
    // the separators sit only between repetitions.
    const int after = literal(p.suffix, next);
    const int loop = add_state(State{State::kSplit, 0, -1, after});
    const int again = literal(p.suffix, literal(p.prefix, group_body(p, options, loop)));
    states_[loop].out = again;
    const int first = literal(p.prefix, group_body(p, options, loop));
    return p.modifier == Part::kZeroOrMore ? add_state(State{State::kSplit, 0, first, next}) : first;
  }

  void add(std::vector<int>& set, int s, std::vector<unsigned>& seen, unsigned generation) const {
    std::vector<int> stack{s};
    while (!stack.empty()) {
      const int t = stack.back();
      stack.pop_back();
      if (t < 0 || seen[t] == generation) continue;
      seen[t] = generation;
      if (states_[t].kind == State::kSplit) {
        stack.push_back(states_[t].out2);
        stack.push_back(states_[t].out);
      } else {
        set.push_back(t);
      }
    }
  }

  std::vector<State> states_;
  int start_ = 0;
};

using Component = UrlPattern::Component;
constexpr int kComponents = UrlPattern::kComponentCount;
constexpr UrlPattern::Component kProtocol = UrlPattern::kProtocol, kUsername = UrlPattern::kUsername,
                                kPassword = UrlPattern::kPassword, kHostname = UrlPattern::kHostname,
                                kPort = UrlPattern::kPort, kPathname = UrlPattern::kPathname,
                                kSearch = UrlPattern::kSearch, kHash = UrlPattern::kHash;
constexpr std::array<const char*, kComponents> kComponentNames = {"protocol", "username", "password", "hostname",
                                                                  "port",     "pathname", "search",   "hash"};

vel::Result<std::string> canonical_protocol(std::string_view value) {
  if (value.empty()) return std::string();
  auto parsed = parse(std::string(value) + "://dummy.test");
  if (!parsed || parsed->scheme.size() != value.size()) return vel::fail(fmt::format("invalid scheme \"{}\"", value));
  return parsed->scheme;
}

// Fixed host text goes through the URL parser's own host parser, so that "APP.Velmot.dev" or
// "bücher.de" in a pattern names the host a parsed URL carries. Hosts of special schemes are
// domains (lower case, IDNA, IPv4 forms); other schemes keep opaque hosts as written.
vel::Result<std::string> canonical_hostname(std::string_view value, bool special) {
  if (value.empty()) return std::string();
  auto host = detail::parse_host(value, !special);
  if (!host) return vel::fail(fmt::format("invalid host \"{}\": {}", value, host.error().message));
  return *host;
}

vel::Result<std::string> canonical_ipv6_hostname(std::string_view value) {
  std::string out;
  for (char c : value) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '[' && c != ']' && c != ':') return vel::fail(fmt::format("invalid IPv6 host \"{}\"", value));
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
  }
  return out;
}

vel::Result<std::string> canonical_port(std::string_view value) {
  if (value.empty()) return std::string();
  uint32_t port = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return vel::fail(fmt::format("invalid port \"{}\"", value));
    port = port * 10 + (c - '0');
    if (port > 65535) return vel::fail(fmt::format("invalid port \"{}\"", value));
  }
  return std::to_string(port);
}

// A piece of a hierarchical path: encoded like the parser encodes paths, with "." and ".."
// segments resolved within the piece.
std::string canonical_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  const bool leading_slash = value.front() == '/';
  // Without a leading slash the piece continues an earlier one; the "/-" stands in for it so a
  // leading "." is not taken for a dot segment, and is cut off again below.
  const std::string modified = leading_slash ? std::string(value) : "/-" + std::string(value);
  std::vector<std::string> segments;
  std::string_view rest = std::string_view(modified).substr(1);
  while (true) {
    const size_t slash = rest.find('/');
    const bool last = slash == std::string_view::npos;
    const std::string segment = detail::percent_encode(rest.substr(0, slash), detail::EncodeSet::kPath);
    auto lower_eq = [&](std::string_view s) {
      if (segment.size() != s.size()) return false;
      for (size_t i = 0; i < s.size(); ++i) {
        if ((segment[i] | 0x20) != s[i]) return false;
      }
      return true;
    };
    const bool dot = segment == "." || lower_eq("%2e");
    const bool dots = segment == ".." || lower_eq(".%2e") || lower_eq("%2e.") || lower_eq("%2e%2e");
    if (dots) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (dot) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return leading_slash ? out : out.substr(std::min<size_t>(2, out.size()));
}

struct ComponentMatcher {
  std::string pattern;
  Automaton automaton;
};

}  // namespace

struct UrlPattern::Compiled {
  std::array<ComponentMatcher, kComponents> components;
};

vel::Result<UrlPattern> UrlPattern::compile(std::string_view constructor_string) {
  auto error = [&](std::string_view why) {
    return vel::fail(fmt::format("invalid URL pattern \"{}\": {}", constructor_string, why));
  };
  auto compile_component = [&](Component which, std::string_view pattern, const detail::PatternOptions& options,
                               const detail::EncodingCallback& encode) -> vel::Result<ComponentMatcher> {
    auto parts = detail::parse_pattern(pattern, options, encode);
    if (!parts) return vel::fail(fmt::format("{} \"{}\": {}", kComponentNames[which], pattern, parts.error().message));
    return ComponentMatcher{std::string(pattern), Automaton::build(*parts, options)};
  };
  const detail::PatternOptions plain{"", ""};
  const detail::EncodingCallback protocol_encoding = [](std::string_view v) { return canonical_protocol(v); };
  auto matches_special_scheme = [&](const Automaton& a) {
    for (const char* scheme : {"ftp", "file", "http", "https", "ws", "wss"}) {
      if (a.matches(scheme)) return true;
    }
    return false;
  };

  auto split = detail::split_constructor_string(constructor_string, [&](std::string_view protocol) -> vel::Result<bool> {
    auto compiled = compile_component(kProtocol, protocol, plain, protocol_encoding);
    if (!compiled) return std::unexpected(compiled.error());
    return matches_special_scheme(compiled->automaton);
  });
  if (!split) return error(split.error().message);
  detail::PatternInit& init = *split;
  if (!init.protocol) return error("no scheme");

  std::array<std::string, kComponents> text;
  const std::array<std::optional<std::string>*, kComponents> given = {
      &init.protocol, &init.username, &init.password, &init.hostname,
      &init.port,     &init.pathname, &init.search,   &init.hash};
  for (int c = 0; c < kComponents; ++c) text[c] = given[c]->value_or("*");
  if (default_port(text[kProtocol]) && text[kPort] == std::to_string(*default_port(text[kProtocol]))) {
    text[kPort].clear();
  }
  // Allow-list entries mean "any" where they leave the path, query or fragment empty: a URL
  // always has some path, and "https://host/" is written to admit the whole origin.
  if (text[kPathname].empty() || text[kPathname] == "/") text[kPathname] = "*";
  if (text[kSearch].empty()) text[kSearch] = "*";
  if (text[kHash].empty()) text[kHash] = "*";

  auto compiled = std::make_shared<Compiled>();
  auto set = [&](Component which, const detail::PatternOptions& options,
                 const detail::EncodingCallback& encode) -> vel::Status {
    auto m = compile_component(which, text[which], options, encode);
    if (!m) return std::unexpected(m.error());
    compiled->components[which] = std::move(*m);
    return vel::ok();
  };
  auto encoding_with = [](detail::EncodeSet set) -> detail::EncodingCallback {
    return [set](std::string_view v) -> vel::Result<std::string> { return detail::percent_encode(v, set); };
  };
  const std::string& host = text[kHostname];
  const bool ipv6 = host.size() >= 2 && (host[0] == '[' || ((host[0] == '{' || host[0] == '\\') && host[1] == '['));
  vel::Status status = set(kProtocol, plain, protocol_encoding);
  if (status) status = set(kUsername, plain, encoding_with(detail::EncodeSet::kUserinfo));
  if (status) status = set(kPassword, plain, encoding_with(detail::EncodeSet::kUserinfo));
  if (status) {
    const bool special = matches_special_scheme(compiled->components[kProtocol].automaton);
    status = set(kHostname, {".", ""},
                 ipv6 ? detail::EncodingCallback(canonical_ipv6_hostname)
                      : detail::EncodingCallback(
                            [special](std::string_view v) { return canonical_hostname(v, special); }));
  }
  if (status) status = set(kPort, plain, canonical_port);
  if (status) {
    if (matches_special_scheme(compiled->components[kProtocol].automaton)) {
      status = set(kPathname, {"/", "/"}, [](std::string_view v) -> vel::Result<std::string> {
        return canonical_pathname(v);
      });
    } else {
      status = set(kPathname, plain, encoding_with(detail::EncodeSet::kC0Control));
    }
  }
  if (status) status = set(kSearch, plain, encoding_with(detail::EncodeSet::kQuery));
  if (status) status = set(kHash, plain, encoding_with(detail::EncodeSet::kFragment));
  if (!status) return error(status.error().message);

  UrlPattern pattern;
  pattern.source_ = std::string(constructor_string);
  pattern.compiled_ = std::move(compiled);
  return pattern;
}

bool UrlPattern::test(const Url& url) const {
  const auto& c = compiled_->components;
  const std::string port = url.port ? std::to_string(*url.port) : std::string();
  return c[kProtocol].automaton.matches(url.scheme) && c[kUsername].automaton.matches(url.username) &&
         c[kPassword].automaton.matches(url.password) && c[kHostname].automaton.matches(url.host_str()) &&
         c[kPort].automaton.matches(port) && c[kPathname].automaton.matches(url.path) &&
         c[kSearch].automaton.matches(url.query.value_or("")) &&
         c[kHash].automaton.matches(url.fragment.value_or(""));
}

const std::string& UrlPattern::component(Component which) const { return compiled_->components.at(which).pattern; }

}  // namespace url
