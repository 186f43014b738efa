#pragma once
// Header lists that the page passes: [[name, value], ...] or {name: value}. Names must be HTTP
// tokens and values must hold no CR, LF or NUL, so nothing a page passes can add lines to a
// request head.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/common/error.h"

namespace plugins {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Errors read "{prefix}invalid header name ..." and the like; values are trimmed.
vel::Result<HeaderList> read_header_list(const nlohmann::json& value, std::string_view prefix);

bool has_header(const HeaderList& headers, std::string_view lower_case_name);

}  // namespace plugins
