#pragma once
// Which page may call what: the grant table of the main window, the scopes of the page's HTTP
// client and URL opener, and the OAuth listener's permission catalogue entry.
#include <span>
#include <string_view>

#include "platform/acl/acl.h"
#include "platform/common/error.h"

namespace app_config {

// The application's own commands, called by bare names and accepted from the same window and
// contexts as every grant.
std::span<const std::string_view> native_commands();

// The scope id of the HTTP client's loopback allow-list.
inline constexpr uint64_t kLoopbackScope = 1;

// Compiles the patterns and fills the table, the two scope stores and the catalogue.
vel::Result<acl::AuthorityData> build_authority_data();

}  // namespace app_config
