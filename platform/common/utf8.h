#pragma once
// UTF-8 helpers shared by every module: validation and the lossy decoder.
#include <string>
#include <string_view>

namespace vel {

bool is_valid_utf8(std::string_view bytes);

// Replaces every maximal invalid subsequence with U+FFFD, the way WHATWG and Rust's
// String::from_utf8_lossy do.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vel
