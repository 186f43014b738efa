// Tokenizing and parsing of URL pattern texts: "{...}" groups, ":name" groups, "*" wildcards,
// "(...)" regular-expression groups and the "?", "+", "*" modifiers, and the splitting of a
// constructor string ("https://host:port/path?query#hash") into its component patterns.
#include <fmt/format.h>

#include "platform/url/pattern_parts.h"

namespace url::detail {
namespace {

size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_'; }
bool is_name_part(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

}  // namespace

vel::Result<std::vector<PatternToken>> tokenize(std::string_view s, bool strict) {
  std::vector<PatternToken> tokens;
  const size_t n = s.size();
  size_t i = 0;
  auto add = [&](PatternToken::Type type, size_t next, size_t value_pos, size_t value_len) {
    tokens.push_back({type, i, s.substr(value_pos, value_len)});
    i = next;
  };
  // Returns false when the error ends tokenizing (strict policy).
  auto error = [&](size_t next, size_t value_pos) {
    if (strict) return false;
    add(PatternToken::kInvalidChar, next, value_pos, next - value_pos);
    return true;
  };
  auto refuse = [&](std::string_view why) {
    return vel::fail(fmt::format("{} at offset {}", why, i));
  };
  while (i < n) {
    const char c = s[i];
    const size_t len = std::min(utf8_length(static_cast<unsigned char>(c)), n - i);
    switch (c) {
      case '*':
        add(PatternToken::kAsterisk, i + 1, i, 1);
        continue;
      case '+':
      case '?':
        add(PatternToken::kOtherModifier, i + 1, i, 1);
        continue;
      case '{':
        add(PatternToken::kOpen, i + 1, i, 1);
        continue;
      case '}':
        add(PatternToken::kClose, i + 1, i, 1);
        continue;
      case '\\': {
        if (i + 1 == n) {
          if (!error(i + 1, i)) return refuse("trailing \"\\\"");
          continue;
        }
        const size_t escaped_len = std::min(utf8_length(static_cast<unsigned char>(s[i + 1])), n - i - 1);
        add(PatternToken::kEscapedChar, i + 1 + escaped_len, i + 1, escaped_len);
        continue;
      }
      case ':': {
        size_t end = i + 1;
        while (end < n && (end == i + 1 ? is_name_start(s[end]) : is_name_part(s[end]))) ++end;
        // Names may in principle hold any identifier character; only ASCII ones are known here,
        // so a name running into other characters is refused rather than cut short.
        if (end < n && (static_cast<unsigned char>(s[end]) & 0x80)) {
          return refuse("group names must be ASCII identifiers");
        }
        if (end == i + 1) {
          if (!error(i + 1, i)) return refuse("\":\" without a group name");
          continue;
        }
        add(PatternToken::kName, end, i + 1, end - i - 1);
        continue;
      }
      case '(': {
        int depth = 1;
        const size_t start = i + 1;
        size_t pos = start;
        bool bad = false;
        while (pos < n) {
          const char r = s[pos];
          if ((static_cast<unsigned char>(r) & 0x80) || (pos == start && r == '?')) {
            bad = true;
            break;
          }
          if (r == '\\') {
            if (pos + 1 == n || (static_cast<unsigned char>(s[pos + 1]) & 0x80)) {
              bad = true;
              break;
            }
            pos += 2;
            continue;
          }
          if (r == ')') {
            if (--depth == 0) {
              ++pos;
              break;
            }
          } else if (r == '(') {
            ++depth;
            if (pos + 1 == n || s[pos + 1] != '?') {
              bad = true;
              break;
            }
          }
          ++pos;
        }
        if (bad || depth != 0 || pos - start - 1 == 0) {
          if (!error(start, i)) return refuse("malformed regular-expression group");
          continue;
        }
        add(PatternToken::kRegexp, pos, start, pos - start - 1);
        continue;
      }
      default:
        add(PatternToken::kChar, i + len, i, len);
        continue;
    }
  }
  tokens.push_back({PatternToken::kEnd, n, s.substr(n)});
  return tokens;
}

vel::Result<std::vector<Part>> parse_pattern(std::string_view input, const PatternOptions& options,
                                             const EncodingCallback& encode) {
  auto tokens = tokenize(input, true);
  if (!tokens) return std::unexpected(tokens.error());
  const std::vector<PatternToken>& list = *tokens;
  std::vector<Part> parts;
  std::string pending;
  size_t index = 0;
  int next_numeric_name = 0;
  const std::string segment_regexp = options.delimiter.empty() ? "[^]+?" : "[^" +
      (std::string_view("./\\^$*+?()[]{}|").find(options.delimiter[0]) != std::string_view::npos ? "\\" : std::string()) +
      options.delimiter + "]+?";

  auto try_consume = [&](PatternToken::Type type) -> const PatternToken* {
    if (list[index].type != type) return nullptr;
    return &list[index++];
  };
  auto try_consume_modifier = [&] {
    const PatternToken* t = try_consume(PatternToken::kOtherModifier);
    return t ? t : try_consume(PatternToken::kAsterisk);
  };
  auto try_consume_regexp_or_wildcard = [&](const PatternToken* name) {
    const PatternToken* t = try_consume(PatternToken::kRegexp);
    if (!name && !t) t = try_consume(PatternToken::kAsterisk);
    return t;
  };
  auto consume_text = [&] {
    std::string text;
    while (true) {
      const PatternToken* t = try_consume(PatternToken::kChar);
      if (!t) t = try_consume(PatternToken::kEscapedChar);
      if (!t) return text;
      text += t->value;
    }
  };
  auto flush_pending = [&]() -> vel::Status {
    if (pending.empty()) return vel::ok();
    auto encoded = encode(pending);
    if (!encoded) return std::unexpected(encoded.error());
    pending.clear();
    parts.push_back(Part{Part::kFixedText, Part::kNone, std::move(*encoded), {}, {}, {}});
    return vel::ok();
  };
  auto add_part = [&](const std::string& prefix, const PatternToken* name_token, const PatternToken* regexp_token,
                      const std::string& suffix, const PatternToken* modifier_token) -> vel::Status {
    Part::Modifier modifier = Part::kNone;
    if (modifier_token) {
      modifier = modifier_token->value == "?" ? Part::kOptional
                 : modifier_token->value == "*" ? Part::kZeroOrMore
                                                : Part::kOneOrMore;
    }
    if (!name_token && !regexp_token && modifier == Part::kNone) {
      pending += prefix;  // a plain "{text}" just joins the surrounding text
      return vel::ok();
    }
    if (auto flushed = flush_pending(); !flushed) return flushed;
    if (!name_token && !regexp_token) {
      if (prefix.empty()) return vel::ok();
      auto encoded = encode(prefix);
      if (!encoded) return std::unexpected(encoded.error());
      parts.push_back(Part{Part::kFixedText, modifier, std::move(*encoded), {}, {}, {}});
      return vel::ok();
    }
    Part part{Part::kRegexp, modifier, {}, {}, {}, {}};
    if (!regexp_token) {
      part.type = Part::kSegmentWildcard;
    } else if (regexp_token->type == PatternToken::kAsterisk || regexp_token->value == ".*") {
      part.type = Part::kFullWildcard;
    } else if (regexp_token->value == segment_regexp) {
      part.type = Part::kSegmentWildcard;
    } else {
      // Our matcher is not a JavaScript regular-expression engine; rather than match such a
      // group by other rules, the pattern is refused.
      return vel::fail(fmt::format("regular-expression group \"({})\" is not supported", regexp_token->value));
    }
    if (name_token) {
      part.name = std::string(name_token->value);
    } else {
      part.name = std::to_string(next_numeric_name++);
    }
    for (const Part& p : parts) {
      if (p.name == part.name) return vel::fail(fmt::format("duplicate group name \"{}\"", part.name));
    }
    auto encoded_prefix = encode(prefix);
    if (!encoded_prefix) return std::unexpected(encoded_prefix.error());
    auto encoded_suffix = encode(suffix);
    if (!encoded_suffix) return std::unexpected(encoded_suffix.error());
    part.prefix = std::move(*encoded_prefix);
    part.suffix = std::move(*encoded_suffix);
    parts.push_back(std::move(part));
    return vel::ok();
  };

  while (index < list.size()) {
    const PatternToken* char_token = try_consume(PatternToken::kChar);
    const PatternToken* name_token = try_consume(PatternToken::kName);
    const PatternToken* regexp_token = try_consume_regexp_or_wildcard(name_token);
    if (name_token || regexp_token) {
      std::string prefix = char_token ? std::string(char_token->value) : std::string();
      if (!prefix.empty() && prefix != options.prefix) {
        pending += prefix;
        prefix.clear();
      }
      if (auto flushed = flush_pending(); !flushed) return std::unexpected(flushed.error());
      const PatternToken* modifier_token = try_consume_modifier();
      if (auto added = add_part(prefix, name_token, regexp_token, "", modifier_token); !added) {
        return std::unexpected(added.error());
      }
      continue;
    }
    const PatternToken* fixed = char_token ? char_token : try_consume(PatternToken::kEscapedChar);
    if (fixed) {
      pending += fixed->value;
      continue;
    }
    if (try_consume(PatternToken::kOpen)) {
      std::string prefix = consume_text();
      name_token = try_consume(PatternToken::kName);
      regexp_token = try_consume_regexp_or_wildcard(name_token);
      std::string suffix = consume_text();
      if (!try_consume(PatternToken::kClose)) return vel::fail("\"{\" without a matching \"}\"");
      const PatternToken* modifier_token = try_consume_modifier();
      if (auto added = add_part(prefix, name_token, regexp_token, suffix, modifier_token); !added) {
        return std::unexpected(added.error());
      }
      continue;
    }
    if (auto flushed = flush_pending(); !flushed) return std::unexpected(flushed.error());
    if (!try_consume(PatternToken::kEnd)) {
      return vel::fail(fmt::format("unexpected \"{}\" at offset {}", list[index].value, list[index].index));
    }
  }
  return parts;
}

vel::Result<PatternInit> split_constructor_string(
    std::string_view input, const std::function<vel::Result<bool>(std::string_view)>& protocol_is_special) {
  auto tokenized = tokenize(input, false);
  if (!tokenized) return std::unexpected(tokenized.error());
  const std::vector<PatternToken>& tokens = *tokenized;

  enum class State { kInit, kProtocol, kAuthority, kUsername, kPassword, kHostname, kPort, kPathname, kSearch, kHash, kDone };
  PatternInit result;
  State state = State::kInit;
  size_t component_start = 0, token_index = 0, token_increment = 1;
  int group_depth = 0, ipv6_depth = 0;
  bool special = false;

  auto safe_token = [&](size_t i) -> const PatternToken& { return i < tokens.size() ? tokens[i] : tokens.back(); };
  auto is_plain = [&](size_t i, std::string_view value) {
    const PatternToken& t = safe_token(i);
    return t.value == value && (t.type == PatternToken::kChar || t.type == PatternToken::kEscapedChar ||
                                t.type == PatternToken::kInvalidChar);
  };
  auto is_search_prefix = [&] {
    if (is_plain(token_index, "?")) return true;
    if (tokens[token_index].value != "?") return false;
    if (token_index == 0) return true;
    const auto previous = safe_token(token_index - 1).type;
    return previous != PatternToken::kName && previous != PatternToken::kRegexp &&
           previous != PatternToken::kClose && previous != PatternToken::kAsterisk;
  };
  auto component_string = [&] {
    const size_t from = safe_token(component_start).index;
    return std::string(input.substr(from, tokens[token_index].index - from));
  };
  auto slot = [&](State s) -> std::optional<std::string>* {
    switch (s) {
      case State::kProtocol: return &result.protocol;
      case State::kUsername: return &result.username;
      case State::kPassword: return &result.password;
      case State::kHostname: return &result.hostname;
      case State::kPort: return &result.port;
      case State::kPathname: return &result.pathname;
      case State::kSearch: return &result.search;
      case State::kHash: return &result.hash;
      default: return nullptr;
    }
  };
  auto change_state = [&](State next, size_t skip) {
    if (auto* s = slot(state)) *s = component_string();
    if (state != State::kInit && next != State::kDone) {
      const bool before_host = state == State::kProtocol || state == State::kAuthority ||
                               state == State::kUsername || state == State::kPassword;
      const bool before_path = before_host || state == State::kHostname || state == State::kPort;
      if (before_host && (next == State::kPort || next == State::kPathname || next == State::kSearch ||
                          next == State::kHash) && !result.hostname) {
        result.hostname = "";
      }
      if (before_path && (next == State::kSearch || next == State::kHash) && !result.pathname) {
        result.pathname = special ? "/" : "";
      }
      if ((before_path || state == State::kPathname) && next == State::kHash && !result.search) result.search = "";
    }
    state = next;
    token_index += skip;
    component_start = token_index;
    token_increment = 0;
  };
  // A "/" starts the path, a "?" the query, a "#" the fragment.
  auto move_to_later_component = [&](bool path_may_start) {
    if (path_may_start && is_plain(token_index, "/")) {
      change_state(State::kPathname, 0);
    } else if (is_search_prefix()) {
      change_state(State::kSearch, 1);
    } else if (is_plain(token_index, "#")) {
      change_state(State::kHash, 1);
    }
  };
  auto rewind = [&] {
    token_index = component_start;
    token_increment = 0;
  };

  while (token_index < tokens.size()) {
    token_increment = 1;
    if (tokens[token_index].type == PatternToken::kEnd) {
      if (state == State::kInit) {
        // No scheme: the text is relative and starts with a path, a query or a fragment.
        rewind();
        if (is_plain(token_index, "#")) {
          change_state(State::kHash, 1);
        } else if (is_search_prefix()) {
          change_state(State::kSearch, 1);
        } else {
          change_state(State::kPathname, 0);
        }
        token_index += token_increment;
        continue;
      }
      if (state == State::kAuthority) {
        // No "@" before the end: all of the authority is the host.
        rewind();
        state = State::kHostname;
        token_index += token_increment;
        continue;
      }
      change_state(State::kDone, 0);
      break;
    }
    if (tokens[token_index].type == PatternToken::kOpen) {
      ++group_depth;
      token_index += token_increment;
      continue;
    }
    if (group_depth > 0) {
      if (tokens[token_index].type == PatternToken::kClose) {
        --group_depth;
      } else {
        token_index += token_increment;
        continue;
      }
    }
    switch (state) {
      case State::kInit:
        if (is_plain(token_index, ":")) {
          rewind();
          state = State::kProtocol;
        }
        break;
      case State::kProtocol:
        if (is_plain(token_index, ":")) {
          auto is_special = protocol_is_special(component_string());
          if (!is_special) return std::unexpected(is_special.error());
          special = *is_special;
          State next = State::kPathname;
          size_t skip = 1;
          if (is_plain(token_index + 1, "/") && is_plain(token_index + 2, "/")) {
            next = State::kAuthority;
            skip = 3;
          } else if (special) {
            next = State::kAuthority;
          }
          change_state(next, skip);
        }
        break;
      case State::kAuthority:
        if (is_plain(token_index, "@")) {
          rewind();
          state = State::kUsername;
        } else if (is_plain(token_index, "/") || is_search_prefix() || is_plain(token_index, "#")) {
          rewind();
          state = State::kHostname;
        }
        break;
      case State::kUsername:
        if (is_plain(token_index, ":")) {
          change_state(State::kPassword, 1);
        } else if (is_plain(token_index, "@")) {
          change_state(State::kHostname, 1);
        }
        break;
      case State::kPassword:
        if (is_plain(token_index, "@")) change_state(State::kHostname, 1);
        break;
      case State::kHostname:
        if (is_plain(token_index, "[")) {
          ++ipv6_depth;
        } else if (is_plain(token_index, "]")) {
          --ipv6_depth;
        } else if (is_plain(token_index, ":") && ipv6_depth == 0) {
          change_state(State::kPort, 1);
        } else {
          move_to_later_component(true);
        }
        break;
      case State::kPort:
        move_to_later_component(true);
        break;
      case State::kPathname:
        move_to_later_component(false);
        break;
      case State::kSearch:
        if (is_plain(token_index, "#")) change_state(State::kHash, 1);
        break;
      case State::kHash:
      case State::kDone:
        break;
    }
    token_index += token_increment;
  }
  // A host without a port means the scheme's default port, not any port.
  if (result.hostname && !result.port) result.port = "";
  return result;
}

}  // namespace url::detail
