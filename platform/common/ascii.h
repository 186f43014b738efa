#pragma once
// ASCII case rules, as protocols write them: header names, schemes, host names of the loopback.
// Bytes outside A-Z are compared as they are, whatever the locale.
#include <algorithm>
#include <string_view>

namespace vel {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace vel
