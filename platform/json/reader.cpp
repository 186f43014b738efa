#include "platform/json/reader.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/common/hex.h"
#include "platform/common/utf8.h"
#include "platform/json/number_format.h"

namespace json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

DecodeError error_at(std::string_view text, size_t at, std::string_view message, ErrorClass cls) {
  DecodeError e;
  e.error_class = cls;
  e.message = std::string(message);
  size_t line_start = 0;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = at - line_start;
  return e;
}

}  // namespace

std::optional<char> Reader::peek_token() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++pos_;
  }
  return std::nullopt;
}

DecodeError Reader::error_here(std::string_view message, ErrorClass cls) const {
  return error_at(text_, pos_, message, cls);
}

DecodeError Reader::error_at_next(std::string_view message) const {
  return error_at(text_, std::min(text_.size(), pos_ + 1), message, ErrorClass::Syntax);
}

DecodeError Reader::invalid_type(std::string_view found, std::string_view expected) const {
  return error_here("invalid type: " + std::string(found) + ", expected " + std::string(expected),
                    ErrorClass::Data);
}

Read<void> Reader::enter() {
  if (depth_ >= max_depth) return std::unexpected(error_at_next(msg::recursion_limit));
  ++depth_;
  ++pos_;
  return {};
}

Read<std::optional<std::string>> Reader::next_key(bool first) {
  std::string key;
  auto more = member(first, &key);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::nullopt;
  return key;
}

// Between the items of an array or object: the comma before every item but the first, or the
// closing bracket (not taken). True when an item follows. A skipped container is only scanned:
// after a comma it simply expects the next item.
Read<bool> Reader::next_item(bool first, char close, bool skipping) {
  const bool object = close == '}';
  const std::string_view eof = object ? msg::eof_object : msg::eof_list;
  const std::string_view no_comma = object ? msg::expected_object_comma : msg::expected_list_comma;
  auto c = peek_token();
  if (!c) return std::unexpected(error_at_next(eof));
  if (*c == close) return false;
  if (!first) {
    if (*c != ',') return std::unexpected(error_at_next(no_comma));
    take();
    c = peek_token();
    if (!c) return std::unexpected(error_at_next(skipping && object ? msg::eof_object : msg::eof_value));
    if (*c == close) {
      if (!skipping) return std::unexpected(error_at_next(msg::trailing_comma));
      return std::unexpected(error_at_next(object ? msg::key_must_be_string : msg::expected_value));
    }
  }
  return true;
}

Read<bool> Reader::member(bool first, std::string* key) {
  auto more = next_item(first, '}', key == nullptr);
  if (!more || !*more) return more;
  if (text_[pos_] != '"') return std::unexpected(error_at_next(msg::key_must_be_string));
  take();
  if (auto s = scan_string(key); !s) return std::unexpected(std::move(s.error()));
  return true;
}

Read<void> Reader::colon() {
  const auto c = peek_token();
  if (!c) return std::unexpected(error_at_next(msg::eof_object));
  if (*c != ':') return std::unexpected(error_at_next(msg::expected_colon));
  take();
  return {};
}

Read<bool> Reader::next_element(bool first) { return next_item(first, ']', false); }

Read<std::string> Reader::string() {
  take();
  std::string out;
  if (auto s = scan_string(&out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

Read<uint16_t> Reader::hex_escape() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return std::unexpected(error_here(msg::eof_string));
  }
  uint16_t n = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int v = vel::hex_value(text_[pos_ + k]);
    ok = ok && v >= 0;
    n = static_cast<uint16_t>((n << 4) | (v & 0xF));
  }
  pos_ += 4;
  if (!ok) return std::unexpected(error_here(msg::invalid_escape));
  return n;
}

// The opening quote has been taken. With `out` null the string is only scanned (skip_value):
// nothing is kept and \u escapes are not decoded.
Read<void> Reader::scan_string(std::string* out) {
  const size_t raw_start = pos_;
  size_t run = pos_;       // first byte not yet copied to `out`
  unsigned char seen = 0;  // all bytes or'ed: bit 7 set when any is not ASCII
  for (;;) {
    while (pos_ < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      seen |= b;
      ++pos_;
    }
    if (pos_ == text_.size()) return std::unexpected(error_here(msg::eof_string));
    const char b = text_[pos_];
    if (b == '"') {
      if (out) out->append(text_.substr(run, pos_ - run));
      const std::string_view raw = text_.substr(raw_start, pos_ - raw_start);
      ++pos_;
      // Escapes are ASCII and decode to whole sequences, so checking the raw bytes is the same
      // as checking the decoded text.
      if ((seen & 0x80) && !vel::is_valid_utf8(raw))
        return std::unexpected(error_here(msg::invalid_code_point));
      return {};
    }
    if (b != '\\') {
      // Decoding stops after the control character, scanning at it.
      if (out) ++pos_;
      return std::unexpected(error_here(msg::control_character));
    }
    if (out) out->append(text_.substr(run, pos_ - run));
    ++pos_;
    if (pos_ == text_.size()) return std::unexpected(error_here(msg::eof_string));
    const char e = text_[pos_++];
    if (e != 'u') {
      static constexpr std::string_view escaped = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
      const size_t k = escaped.find(e);
      if (k == std::string_view::npos) return std::unexpected(error_here(msg::invalid_escape));
      if (out) out->push_back(meant[k]);
      run = pos_;
      continue;
    }
    auto n = hex_escape();
    if (!n) return std::unexpected(std::move(n.error()));
    run = pos_;
    // A skipped string is not decoded, so its escapes need not pair up.
    if (!out) continue;
    uint32_t cp = *n;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error_here(msg::lone_surrogate));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A leading surrogate must be followed by the escape of a trailing one.
      for (const char want : {'\\', 'u'}) {
        if (pos_ == text_.size()) return std::unexpected(error_here(msg::eof_string));
        if (text_[pos_++] != want) return std::unexpected(error_here(msg::end_of_hex_escape));
      }
      auto n2 = hex_escape();
      if (!n2) return std::unexpected(std::move(n2.error()));
      if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error_here(msg::lone_surrogate));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*n2 - 0xDC00u);
    }
    append_utf8(*out, cp);
    run = pos_;
  }
}

Read<Number> Reader::number() {
  Number n;
  if (auto s = scan_number(&n); !s) return std::unexpected(std::move(s.error()));
  return n;
}

// At a peeked '-' or digit. With `out` null only the grammar is checked: a skipped value's
// magnitude does not matter.
Read<void> Reader::scan_number(Number* out) {
  // Scanning names a number cut short by the end of the text by its form, decoding by the end.
  const std::string_view cut_short = out ? msg::eof_value : msg::invalid_number;
  const size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == text_.size()) return std::unexpected(error_here(cut_short));
  const char first = text_[pos_++];
  uint64_t significand = 0;
  bool overflow = false;  // integer digits beyond uint64
  bool nonzero = first != '0';
  if (first == '0') {
    if (pos_ < text_.size() && is_digit(text_[pos_]))
      return std::unexpected(error_at_next(msg::invalid_number));
  } else if (is_digit(first)) {
    significand = static_cast<uint64_t>(first - '0');
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      const auto d = static_cast<uint64_t>(text_[pos_] - '0');
      if (significand > (std::numeric_limits<uint64_t>::max() - d) / 10)
        overflow = true;
      else if (!overflow)
        significand = significand * 10 + d;
      ++pos_;
    }
  } else {
    return std::unexpected(error_here(msg::invalid_number));
  }
  const size_t int_end = pos_;
  bool is_float = overflow;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    const size_t digits = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) nonzero |= text_[pos_++] != '0';
    if (pos_ == digits)
      return std::unexpected(error_at_next(pos_ == text_.size() ? cut_short : msg::invalid_number));
  }
  bool underflow_to_zero = false;
  int64_t exponent = 0;
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    bool positive_exp = true;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-'))
      positive_exp = text_[pos_++] == '+';
    if (pos_ == text_.size()) return std::unexpected(error_here(cut_short));
    const char d0 = text_[pos_++];
    if (!is_digit(d0)) return std::unexpected(error_here(msg::invalid_number));
    int32_t exp = d0 - '0';
    bool exp_overflow = false;
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      const int d = text_[pos_++] - '0';
      if (exp_overflow) continue;
      if (exp > (std::numeric_limits<int32_t>::max() - d) / 10) {
        // An exponent beyond 32 bits: infinity is refused at once, zero is what it is.
        if (out && nonzero && positive_exp) return std::unexpected(error_here(msg::number_out_of_range));
        exp_overflow = true;
        underflow_to_zero = true;
        continue;
      }
      exp = exp * 10 + d;
    }
    exponent = positive_exp ? exp : -int64_t{exp};
  }
  if (!out) return {};

  if (!is_float) {
    if (!negative) {
      out->kind = Number::Kind::Unsigned;
      out->u = significand;
      return {};
    }
    if (significand <= uint64_t{1} << 63) {
      out->kind = Number::Kind::Signed;
      out->i = significand == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min()
                                                : -static_cast<int64_t>(significand);
      return {};
    }
  }
  out->kind = Number::Kind::Float;
  if (!nonzero || underflow_to_zero) {
    out->f = negative ? -0.0 : 0.0;
    return {};
  }
  double value = 0;
  const auto r = std::from_chars(text_.data() + start + (negative ? 1 : 0), text_.data() + pos_, value);
  bool too_large = r.ec == std::errc() && std::isinf(value);
  if (r.ec == std::errc::result_out_of_range) {
    // Decimal magnitude: integer digits after leading zeros, else minus the fraction's
    // leading zeros; beyond the double range it either overflows or rounds to zero.
    int64_t magnitude = exponent;
    size_t i = start + (negative ? 1 : 0);
    while (i < int_end && text_[i] == '0') ++i;
    if (i < int_end) {
      magnitude += static_cast<int64_t>(int_end - i);
    } else {
      for (size_t j = int_end + 1; j < pos_ && text_[j] == '0'; ++j) --magnitude;
    }
    too_large = magnitude > 0;
    value = 0;
  }
  if (too_large) return std::unexpected(error_here(msg::number_out_of_range));
  out->f = negative ? -value : value;
  return {};
}

Read<Value> Reader::literal() {
  const char c = text_[pos_++];
  const std::string_view rest = c == 't' ? "rue" : c == 'f' ? "alse" : "ull";
  for (const char want : rest) {
    if (pos_ == text_.size()) return std::unexpected(error_here(msg::eof_value));
    if (text_[pos_++] != want) return std::unexpected(error_here(msg::expected_ident));
  }
  if (c == 'n') return Value(nullptr);
  return Value(c == 't');
}

Read<void> Reader::skip_value() {
  const auto c = peek_token();
  if (!c) return std::unexpected(error_at_next(msg::eof_value));
  switch (*c) {
    case '"':
      take();
      return scan_string(nullptr);
    case 't':
    case 'f':
    case 'n': {
      auto v = literal();
      if (!v) return std::unexpected(std::move(v.error()));
      return {};
    }
    case '[': {
      if (auto e = enter(); !e) return e;
      for (bool first = true;; first = false) {
        auto more = next_item(first, ']', true);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (auto s = skip_value(); !s) return s;
      }
      take();
      leave();
      return {};
    }
    case '{': {
      if (auto e = enter(); !e) return e;
      for (bool first = true;; first = false) {
        auto more = member(first, nullptr);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (auto s = colon(); !s) return s;
        if (auto s = skip_value(); !s) return s;
      }
      take();
      leave();
      return {};
    }
    default:
      if (*c == '-' || is_digit(*c)) return scan_number(nullptr);
      return std::unexpected(error_at_next(msg::expected_value));
  }
}

Read<std::string> Reader::describe_next() {
  const auto c = peek_token();
  if (!c) return std::unexpected(error_at_next(msg::eof_value));
  switch (*c) {
    case '[':
      return std::string("sequence");
    case '{':
      return std::string("map");
    case '"': {
      auto s = string();
      if (!s) return std::unexpected(std::move(s.error()));
      return describe_string(*s);
    }
    case 't':
    case 'f':
    case 'n': {
      auto v = literal();
      if (!v) return std::unexpected(std::move(v.error()));
      return describe(*v);
    }
    default: {
      if (*c != '-' && !is_digit(*c)) return std::unexpected(error_at_next(msg::expected_value));
      auto n = number();
      if (!n) return std::unexpected(std::move(n.error()));
      return describe_number(*n);
    }
  }
}

Read<void> Reader::finish() {
  if (peek_token()) return std::unexpected(error_at_next(msg::trailing_characters));
  return {};
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Signed:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float:
      break;
  }
  return "floating point `" + detail::format_double_plain(n.f) + "`";
}

// The text in double quotes, with backslash escapes for quotes, backslashes and control
// characters (C0, DEL and C1), so that nothing in it can break the line it is printed on.
std::string describe_string(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "string \"";
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    uint32_t control = 0x100;  // none
    if (b < 0x20 || b == 0x7F) {
      control = b;
    } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      control = static_cast<unsigned char>(s[++i]);
    }
    switch (control) {
      case 0x100:
        if (b == '"' || b == '\\') out.push_back('\\');
        out.push_back(static_cast<char>(b));
        break;
      case 0:
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u{";
        if (control >= 0x10) out.push_back(hex[control >> 4]);
        out.push_back(hex[control & 0xF]);
        out += "}";
    }
  }
  out += "\"";
  return out;
}

}  // namespace json
