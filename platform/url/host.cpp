// Hosts: IPv6 literals, the permissive IPv4 forms browsers accept ("0x7f.1", "2130706433",
// "0177.0.0.1"), and domains, which go through IDNA (ICU's UTS #46, the same library and
// options the web engine uses) so that "Bücher.DE" and "xn--bcher-kva.de" name the same host.
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/common/hex.h"
#include "platform/common/utf8.h"
#include "platform/url/encoding.h"
#include "platform/url/url.h"

namespace url::detail {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return vel::hex_value(c) >= 0; }

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// One part of an IPv4 address: decimal, "0x" hex or "0" octal. Values saturate above 2^32,
// which is already out of range for any part.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_ascii_hex(c)) {
      d = vel::hex_value(c);
    } else if (radix != 16 && c >= '0' && c < '0' + radix) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    v = v * radix + d;
    if (v > (uint64_t{1} << 33)) v = uint64_t{1} << 33;
  }
  return v;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

vel::Result<std::string> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return vel::fail(std::string(kInvalidIpv4));
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return vel::fail(std::string(kInvalidIpv4));
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return vel::fail(std::string(kInvalidIpv4));
  }
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return vel::fail(std::string(kInvalidIpv4));
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

vel::Result<std::string> parse_ipv6(std::string_view input) {
  auto failure = [] { return vel::fail(std::string(kInvalidIpv6)); };
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  const size_t n = input.size();
  auto at = [&](size_t i) { return i < n ? input[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return failure();
    p += 2;
    compress = ++piece;
  }
  while (p < n) {
    if (piece == 8) return failure();
    if (input[p] == ':') {
      if (compress) return failure();
      ++p;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && p < n && is_ascii_hex(input[p])) {
      value = value * 0x10 + vel::hex_value(input[p]);
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return failure();
      p -= length;
      if (piece > 6) return failure();
      size_t numbers_seen = 0;
      while (p < n) {
        std::optional<uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (input[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return failure();
          }
        }
        if (!is_ascii_digit(at(p))) return failure();
        while (is_ascii_digit(at(p))) {
          uint32_t number = input[p] - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return failure();
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return failure();
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return failure();
      break;
    } else if (at(p) == ':') {
      ++p;
      if (p >= n) return failure();
    } else if (p < n) {
      return failure();
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return failure();
  }
  // The first longest run of two or more zero pieces is written as "::".
  size_t best_start = 8, best_len = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Whether some label starts with "xn--" in any case; scanned in place, since nearly every host
// the application sees is plain ASCII and asks only this.
bool has_ace_label(std::string_view domain) {
  for (size_t start = 0;;) {
    const std::string_view head = domain.substr(start, 4);
    if (head.size() == 4 && (head[0] | 0x20) == 'x' && (head[1] | 0x20) == 'n' && head[2] == '-' &&
        head[3] == '-') {
      return true;
    }
    const size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

// UTS #46 as the web engine applies it: non-transitional ("ß" stays itself), the bidi and joiner
// rules on, hyphen positions and STD3 rules off. ICU has no switch for the checks the URL
// standard leaves off (hyphens, DNS lengths, empty labels); it reports them, and they are masked.
constexpr uint32_t kUts46Options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE;
constexpr uint32_t kMaskedErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                   UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                   UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// One converter for the process: ICU's instance is immutable and may be used from any thread.
// It stays open until exit, since a URL may be parsed on any thread until then.
const UIDNA* uts46() {
  static const UIDNA* const converter = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(kUts46Options, &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return converter;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  }
  return out;
}

// `domain` is UTF-8 and holds no forbidden domain code point (the caller refused those), so what
// ICU reads is exactly what was checked: the length goes with the bytes, never a terminator.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii && !has_ace_label(domain)) return ascii_lower(domain);
  const UIDNA* converter = uts46();
  if (converter == nullptr || domain.size() > INT32_MAX / 8) return std::nullopt;
  // Mapping and Punycode rarely more than double a name; a longer answer is asked for again.
  std::string out(domain.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(converter, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kMaskedErrors) != 0) return std::nullopt;
    out.resize(static_cast<size_t>(length));
    // A domain made only of ignored characters (a soft hyphen, say) maps to nothing.
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

vel::Result<std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return vel::fail(std::string(kInvalidIpv6));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    for (char c : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
        return vel::fail(std::string(kInvalidDomainCharacter));
      }
    }
    return percent_encode(input, EncodeSet::kC0Control);
  }
  if (input.empty()) return vel::fail(std::string(kEmptyHost));
  const std::string domain = vel::utf8_lossy(vel::percent_decode(input));
  // Refused before IDNA sees the name, so the converter judges every byte that was checked:
  // a NUL handed on as a C string once cut a host short and hid what followed it.
  for (char c : domain) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return vel::fail(std::string(kInvalidDomainCharacter));
    }
  }
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return vel::fail(std::string(kInvalidIdn));
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return vel::fail(std::string(kInvalidDomainCharacter));
    }
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return *ascii;
}

}  // namespace url::detail
