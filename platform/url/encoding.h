#pragma once
// Percent-encoding sets and host parsing shared by the URL parser and the pattern compiler.
#include <string>
#include <string_view>

#include "platform/common/error.h"

namespace url::detail {

enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo, kComponent };

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `bytes` (UTF-8) to `out`, writing each byte of the set as "%XX" (upper-case hex).
void percent_encode_into(std::string& out, std::string_view bytes, EncodeSet set);
std::string percent_encode(std::string_view bytes, EncodeSet set);

bool is_forbidden_host_code_point(unsigned char c);

// Parses and serialises a host: "[v6]", dotted IPv4, an ASCII domain; with `opaque` (hosts of
// non-special schemes) only the forbidden characters are refused and the rest percent-encoded.
vel::Result<std::string> parse_host(std::string_view input, bool opaque);

}  // namespace url::detail
