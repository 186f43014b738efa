#include "platform/plugins/common/headers.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/plugins/common/text.h"

namespace plugins {
namespace {

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

vel::Status add(HeaderList& headers, const nlohmann::json& name, const nlohmann::json& value, std::string_view prefix) {
  if (!name.is_string() || !value.is_string())
    return vel::fail(fmt::format("{}header names and values must be texts", prefix));
  const auto& n = name.get_ref<const std::string&>();
  const auto& v = value.get_ref<const std::string&>();
  if (!is_token(n)) return vel::fail(fmt::format("{}invalid header name {:?}", prefix, n));
  if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return vel::fail(fmt::format("{}invalid value of header {}", prefix, n));
  headers.emplace_back(n, std::string(trim(v)));
  return vel::ok();
}

}  // namespace

vel::Result<HeaderList> read_header_list(const nlohmann::json& value, std::string_view prefix) {
  HeaderList headers;
  if (value.is_null()) return headers;
  if (value.is_array()) {
    for (const auto& pair : value) {
      if (!pair.is_array() || pair.size() != 2)
        return vel::fail(fmt::format("{}headers must be [name, value] pairs", prefix));
      if (auto added = add(headers, pair[0], pair[1], prefix); !added) return std::unexpected(added.error());
    }
  } else if (value.is_object()) {
    for (const auto& [name, v] : value.items())
      if (auto added = add(headers, name, v, prefix); !added) return std::unexpected(added.error());
  } else {
    return vel::fail(fmt::format("{}headers must be [name, value] pairs", prefix));
  }
  return headers;
}

bool has_header(const HeaderList& headers, std::string_view lower_case_name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return ascii_lower(h.first) == lower_case_name; });
}

}  // namespace plugins
