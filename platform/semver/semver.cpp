#include "platform/semver/semver.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace semver {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

vel::Result<Version> parse(std::string_view text) {
  auto error = [&](std::string_view why) {
    return vel::fail(fmt::format("invalid version \"{}\": {}", text, why));
  };
  std::string_view rest = text;
  Version v;
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (std::string_view id : split_dots(build)) {
      if (!is_identifier(id)) return error("build metadata must be dot-separated [0-9A-Za-z-] identifiers");
    }
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split_dots(rest.substr(dash + 1))) {
      if (!is_identifier(id)) return error("pre-release must be dot-separated [0-9A-Za-z-] identifiers");
      if (is_digits(id) && id.size() > 1 && id[0] == '0') return error("numeric pre-release identifier with a leading zero");
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split_dots(rest);
  if (core.size() != 3) return error("expected MAJOR.MINOR.PATCH");
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    auto n = number(core[i]);
    if (!n) return error("version numbers must be decimal without leading zeros");
    *fields[i] = *n;
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  auto three = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = three(a.major, b.major)) return c;
  if (int c = three(a.minor, b.minor)) return c;
  if (int c = three(a.patch, b.patch)) return c;
  // A release outranks any of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return three(a.pre.empty(), b.pre.empty());
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      // Valid numeric identifiers have no leading zeros, so length orders them before bytes do
      // and numbers beyond 64 bits still compare right.
      if (x.size() != y.size()) return three(x.size(), y.size());
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  return three(a.pre.size(), b.pre.size());
}

std::string to_string(const Version& v) {
  std::string s = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  for (size_t i = 0; i < v.pre.size(); ++i) {
    s += (i == 0 ? '-' : '.');
    s += v.pre[i];
  }
  if (!v.build.empty()) s += "+" + v.build;
  return s;
}

}  // namespace semver
