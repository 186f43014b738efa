#pragma once
// Semantic versions "MAJOR.MINOR.PATCH[-pre.release][+build]": strict parsing (no leading
// zeros in numbers, no empty identifiers) and precedence comparison, where build metadata
// never counts and a pre-release sorts before its release.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/error.h"

namespace semver {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers, empty for a release
  std::string build;             // build metadata without "+", "" when absent
};

vel::Result<Version> parse(std::string_view text);

// <0, 0, >0 by precedence.
int compare(const Version& a, const Version& b);

std::string to_string(const Version& v);

}  // namespace semver
