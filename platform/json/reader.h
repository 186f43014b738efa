#pragma once
// The byte cursor beneath json::parse, public for decoders that read a declared shape in one
// pass without building a document (the local server's request bodies).
//
// Positions follow one rule: an error reported "here" sits at the current offset, one reported
// "at the next byte" sits just after the byte that would be read next (clamped to the end).
// Line and column are then 1 + line feeds before that point, and the bytes since the last one.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace json {

namespace msg {
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_code_point = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace msg

struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  uint64_t u = 0;  // Kind::Unsigned
  int64_t i = 0;   // Kind::Signed (always negative or zero)
  double f = 0;    // Kind::Float
};

template <class T>
using Read = std::expected<T, DecodeError>;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  size_t offset() const { return pos_; }

  // Skips blanks, tabs, CR and LF; the next byte, not taken, or nullopt at the end.
  std::optional<char> peek_token();
  // Takes the byte peek_token() returned.
  void take() { ++pos_; }

  DecodeError error_here(std::string_view message, ErrorClass cls = ErrorClass::Syntax) const;
  DecodeError error_at_next(std::string_view message) const;

  // At a peeked '[' or '{': counts a level (refusing the 128th) and takes the bracket.
  Read<void> enter();
  void leave() { --depth_; }

  // Inside an object whose '{' was taken: the next member's key, positioned before its ':',
  // or nullopt at the closing '}' (not taken).
  Read<std::optional<std::string>> next_key(bool first);
  // Takes the ':' after a key.
  Read<void> colon();
  // Inside an array whose '[' was taken: true when an element follows (not yet read), false at
  // the closing ']' (not taken).
  Read<bool> next_element(bool first);

  // At a peeked '"': reads the whole string, escapes decoded.
  Read<std::string> string();
  // At a peeked '-' or digit.
  Read<Number> number();
  // At a peeked 't', 'f' or 'n': reads the word and tells which one it was.
  Read<Value> literal();

  // Reads one value of any type and keeps nothing of it; nesting still counts. The value is
  // scanned, not decoded: its escapes need not form whole characters and its numbers need not
  // fit a double, though its text must still be UTF-8.
  Read<void> skip_value();

  // For "invalid type" messages: reads the scalar at the next byte and gives its description
  // (the position is then just after it); at '[' or '{' gives "sequence" / "map" and reads
  // nothing. The reader's own errors come back as they are.
  Read<std::string> describe_next();

  // "invalid type: {found}, expected {expected}" at the current position.
  DecodeError invalid_type(std::string_view found, std::string_view expected) const;

  // After the document: only blanks may follow.
  Read<void> finish();

 private:
  // next_key without keeping the key when `key` is null.
  Read<bool> member(bool first, std::string* key);
  Read<bool> next_item(bool first, char close, bool skipping);
  Read<void> scan_string(std::string* out);
  Read<uint16_t> hex_escape();
  Read<void> scan_number(Number* out);

  std::string_view text_;
  size_t pos_ = 0;
  size_t depth_ = 0;
};

// Description of a scalar as it appears in "invalid type" messages.
std::string describe_string(std::string_view s);
std::string describe_number(const Number& n);

}  // namespace json
