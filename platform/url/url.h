#pragma once
// URL parsing and serialisation after the WHATWG rules that browsers follow: special schemes
// (http, https, ws, wss, ftp, file) get hosts with IPv4/IPv6/IDNA handling, default ports and
// "/"-rooted paths; other schemes keep opaque hosts and paths. Failures carry short fixed texts
// that reach pages unchanged, so their wording must not drift.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/common/error.h"

namespace url {

// The failure texts of parse(). Callers compare against these, pages see them.
inline constexpr std::string_view kEmptyHost = "empty host";
inline constexpr std::string_view kInvalidIdn = "invalid international domain name";
inline constexpr std::string_view kInvalidPort = "invalid port number";
inline constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
inline constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
inline constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
inline constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username, password;  // percent-encoded as serialised
  // Serialised host: a domain (ASCII, lower case), dotted IPv4, "[v6]", an opaque host of a
  // non-special scheme, or "" (file URLs without host). Absent when the URL has no authority.
  std::optional<std::string> host;
  std::optional<uint16_t> port;  // absent when not given or equal to the scheme's default
  // Serialised path: "/a/b" for hierarchical paths (may be "" for non-special URLs), or the
  // opaque path text of URLs like "mailto:x" (then opaque_path is true).
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query, fragment;  // without the leading "?" / "#"

  bool is_special() const;
  std::string href() const;     // the full serialisation
  std::string origin() const;   // "scheme://host[:port]" for http(s)/ws(s)/ftp, else "null"
  std::string host_str() const;  // host or ""
};

// Parses `input` (leading/trailing C0 controls and spaces are stripped, tabs and newlines
// removed). With `base`, relative references are resolved against it.
vel::Result<Url> parse(std::string_view input, const Url* base = nullptr);

// 80 for http/ws, 443 for https/wss, 21 for ftp; none otherwise.
std::optional<uint16_t> default_port(std::string_view scheme);

bool is_special_scheme(std::string_view scheme);

}  // namespace url
