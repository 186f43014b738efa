#pragma once
// Hexadecimal digits and percent-escapes ("%" and two hex digits), for every module that reads
// them: JSON "\u" escapes, URL hosts, data URLs, request paths.
#include <string>
#include <string_view>

namespace vel {

// 0..15 for an ASCII hex digit of either case, -1 for any other byte.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%" followed by two hex digits becomes the byte they give; a "%" without two hex digits
// after it stays as written. The result is bytes: it need not be UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace vel
