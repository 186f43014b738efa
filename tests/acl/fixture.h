#pragma once
// Small grant entries for the engine's tests, compiled the way the application's data is.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "platform/acl/acl.h"

namespace acl_test {

inline acl::LabelPattern label(std::string_view text) {
  auto p = acl::LabelPattern::compile(text);
  EXPECT_TRUE(p.has_value()) << text;
  return std::move(*p);
}

// A local entry (no origin) or a remote one, in the given windows and web views.
inline acl::GrantEntry entry(std::optional<std::string_view> origin, std::vector<std::string_view> windows = {"main"},
                             std::vector<std::string_view> webviews = {},
                             std::optional<uint64_t> scope = std::nullopt) {
  acl::GrantEntry e{acl::LocalContext{}, {}, {}, scope};
  if (origin) {
    auto p = acl::OriginPattern::compile(*origin);
    EXPECT_TRUE(p.has_value()) << *origin;
    e.context = acl::RemoteContext{std::move(*p)};
  }
  for (auto w : windows) e.windows.push_back(label(w));
  for (auto w : webviews) e.webviews.push_back(label(w));
  return e;
}

inline acl::CallOrigin local() { return {true, ""}; }
inline acl::CallOrigin remote(std::string url) { return {false, std::move(url)}; }

}  // namespace acl_test
