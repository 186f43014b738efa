#pragma once
// Decimal forms of doubles, shared by the writers and the value descriptions.
#include <string>

namespace json::detail {

// The form the writers use: shortest digits that read back to the same double, plain up to
// 16 integer digits ("80.0", "0.001"), exponent form beyond ("1e21", "1.5e-7").
std::string format_double(double value);

// The form of "floating point `{}`": shortest digits, never an exponent, always a decimal
// point ("80.0", "0.0000001", "1000000000000000000000.0").
std::string format_double_plain(double value);

}  // namespace json::detail
