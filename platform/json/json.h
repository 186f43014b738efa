#pragma once
// JSON values, the strict reader and the two writers every module shares.
//
// The reader's messages and positions are part of the local protocol (they reach the dashboard
// in 400 answers), so they are fixed texts, not whatever a library happens to print.
// nlohmann::json is only the value type here: reading and writing are ours.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace json {

// std::map-backed, so object keys are kept in byte order (char_traits compares as unsigned).
using Value = nlohmann::json;

// Syntax: a fault of the JSON text itself (HTTP 400). Data: well-formed JSON that does not fit
// the declared shape (HTTP 422).
enum class ErrorClass { Syntax, Data };

struct DecodeError {
  ErrorClass error_class = ErrorClass::Syntax;
  // Path to the member or element being read, e.g. "cols", "[1]", "resourceTypes[2]"; none
  // when the fault lies at the level of the document itself. A member whose key is the empty
  // text has a location all the same: the empty one.
  std::optional<std::string> location;
  std::string message;
  size_t line = 1;
  size_t column = 0;

  // "[location: ]message at line L column C"
  std::string detail() const;
};

// Deepest nesting of arrays and objects; the outermost one counts as the first level.
inline constexpr size_t max_depth = 127;

// Strict RFC 8259 reading of one value of any type, with only blanks, tabs, CR and LF around
// it. Invalid UTF-8 inside a string is refused ("invalid unicode code point"); a key that occurs
// twice in one object keeps its last value. Integers that fit int64 / uint64 stay integers,
// every other number becomes a double.
std::expected<Value, DecodeError> parse(std::string_view text);

// No blanks or line breaks. Keys in byte order at every level.
std::string write_compact(const Value& value);

// Two blanks per level, "key": value, "{}" and "[]" when empty, no final line break.
// Both writers escape only '"', '\\' and control characters (\b \t \n \f \r, else \u00xx);
// integers are written as integers and other numbers in the shortest form that reads back to
// the same double. Non-finite doubles are written as null; text that is not valid UTF-8 is
// written with U+FFFD in place of each invalid sequence.
std::string write_pretty(const Value& value);

// How a value is named in "invalid type: {}, expected {}":
// string "x" | integer `5` | floating point `80.0` | boolean `true` | null | sequence | map
std::string describe(const Value& value);

}  // namespace json
