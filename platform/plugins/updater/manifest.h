#pragma once
// The release manifest that the update endpoint serves:
//
//   {"version": "0.8.0", "pub_date": "2026-12-01T10:00:00Z", "notes": "text",
//    "platforms": {"linux-x86_64": {"url": "https://.../velmot-desktop-linux-x86_64",
//                                   "signature": "<the text of the file's .minisig>"}}}
//
// `version` is a semantic version; `pub_date` and `notes` are optional texts; the release file's
// name is the last segment of its URL's path, which its signature's trusted comment must name.
#include <optional>
#include <string>
#include <string_view>

#include "platform/common/error.h"
#include "platform/semver/semver.h"

namespace plugins::updater {

inline constexpr std::string_view kPlatform = "linux-x86_64";

struct Release {
  std::string version;  // as the manifest writes it
  semver::Version parsed;
  std::optional<std::string> pub_date;
  std::optional<std::string> notes;
  std::string url;        // https
  std::string file_name;  // the last segment of the URL's path
  std::string signature;  // minisign signature file text
};

// A manifest that does not have this shape fails with "Invalid release manifest: {reason}".
vel::Result<Release> read_manifest(std::string_view text, std::string_view platform = kPlatform);

}  // namespace plugins::updater
