#pragma once
// Text helpers shared by every module: UTF-8 validation, the lossy decoder, trimming, lines.
#include <string>
#include <string_view>
#include <vector>

namespace vel {

bool is_valid_utf8(std::string_view bytes);

// Replaces every maximal invalid subsequence with U+FFFD, the way WHATWG and Rust's
// String::from_utf8_lossy do.
std::string utf8_lossy(std::string_view bytes);

// `text` without the characters of Unicode's White_Space property at either end (tab, line
// feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Inner white space stays.
std::string_view trim_unicode_whitespace(std::string_view text);

// Lines of a text: cut at each line feed, a carriage return right before it dropped with it;
// no empty line after a final line feed; an empty text has none.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace vel
