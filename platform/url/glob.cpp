#include "platform/url/glob.h"

#include <fmt/format.h>

namespace url {
namespace {

// Decodes one UTF-8 character at `pos` and advances past it. A byte that does not start a valid
// sequence is taken alone, mapped outside the Unicode range so it only equals itself.
char32_t next_char(std::string_view s, size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  auto cont = [&](size_t i) {
    return pos + i < s.size() && (static_cast<unsigned char>(s[pos + i]) & 0xC0) == 0x80;
  };
  auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i]) & 0x3F); };
  if (b0 < 0x80) {
    pos += 1;
    return b0;
  }
  if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
    char32_t c = ((b0 & 0x1F) << 6) | byte(1);
    pos += 2;
    return c;
  }
  if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
    char32_t c = ((b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      pos += 3;
      return c;
    }
  }
  if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
    char32_t c = ((b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      pos += 4;
      return c;
    }
  }
  pos += 1;
  return 0x110000 + b0;
}

bool class_matches(const Glob::Token& t, char32_t c) {
  bool in = false;
  for (const auto& [lo, hi] : t.ranges) {
    if (c >= lo && c <= hi) {
      in = true;
      break;
    }
  }
  return in != t.negated;
}

}  // namespace

vel::Result<Glob> Glob::compile(std::string_view pattern) {
  Glob g;
  g.source_ = std::string(pattern);
  auto error = [&](std::string_view why) {
    return vel::fail(fmt::format("invalid wildcard pattern \"{}\": {}", pattern, why));
  };
  auto push_literal = [&](std::string_view bytes) {
    if (g.tokens_.empty() || g.tokens_.back().kind != Token::kLiteral) {
      g.tokens_.push_back(Token{Token::kLiteral, {}, false, {}});
    }
    g.tokens_.back().literal.append(bytes);
  };
  size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '*') {
      ++i;
      // Consecutive stars match the same texts as one; folding them keeps matching linear.
      if (g.tokens_.empty() || g.tokens_.back().kind != Token::kAnyRun) {
        g.tokens_.push_back(Token{Token::kAnyRun, {}, false, {}});
      }
    } else if (c == '?') {
      ++i;
      g.tokens_.push_back(Token{Token::kAnyChar, {}, false, {}});
    } else if (c == '\\') {
      if (i + 1 >= pattern.size()) return error("trailing escape character");
      size_t start = i + 1;
      size_t end = start;
      next_char(pattern, end);
      push_literal(pattern.substr(start, end - start));
      i = end;
    } else if (c == '[') {
      Token t{Token::kClass, {}, false, {}};
      size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
        t.negated = true;
        ++j;
      }
      bool first = true;
      bool closed = false;
      while (j < pattern.size()) {
        if (pattern[j] == ']' && !first) {
          closed = true;
          ++j;
          break;
        }
        first = false;
        if (pattern[j] == '\\') {
          if (++j >= pattern.size()) break;
        }
        char32_t lo = next_char(pattern, j);
        char32_t hi = lo;
        if (j + 1 < pattern.size() && pattern[j] == '-' && pattern[j + 1] != ']') {
          ++j;
          if (pattern[j] == '\\' && ++j >= pattern.size()) break;
          hi = next_char(pattern, j);
          if (hi < lo) return error("character range out of order");
        }
        t.ranges.emplace_back(lo, hi);
      }
      if (!closed) return error("unclosed character class");
      g.tokens_.push_back(std::move(t));
      i = j;
    } else {
      size_t end = i;
      next_char(pattern, end);
      push_literal(pattern.substr(i, end - i));
      i = end;
    }
  }
  return g;
}

bool Glob::matches(std::string_view text) const {
  // Only "*" has a variable length, so on a mismatch it is enough to let the latest star take one
  // more character: earlier stars can never help a later failure (classic wildcard matching).
  size_t ti = 0, pi = 0;
  size_t star_token = SIZE_MAX, star_text = 0;
  while (true) {
    if (pi < tokens_.size()) {
      const Token& t = tokens_[pi];
      if (t.kind == Token::kAnyRun) {
        star_token = pi++;
        star_text = ti;
        continue;
      }
      if (ti < text.size() || (t.kind == Token::kLiteral && t.literal.empty())) {
        bool ok = false;
        size_t next = ti;
        switch (t.kind) {
          case Token::kLiteral:
            ok = text.substr(ti).starts_with(t.literal);
            next = ti + t.literal.size();
            break;
          case Token::kAnyChar:
            next_char(text, next);
            ok = true;
            break;
          case Token::kClass:
            ok = class_matches(t, next_char(text, next));
            break;
          case Token::kAnyRun:
            break;
        }
        if (ok) {
          ti = next;
          ++pi;
          continue;
        }
      }
    } else if (ti == text.size()) {
      return true;
    }
    if (star_token == SIZE_MAX || star_text >= text.size()) return false;
    next_char(text, star_text);
    ti = star_text;
    pi = star_token + 1;
  }
}

}  // namespace url
