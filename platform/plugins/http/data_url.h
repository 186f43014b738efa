#pragma once
// "data:" URLs, decoded the way browsers' fetch does, so the page gets the same answer it would
// get from its own fetch of the URL.
#include <optional>
#include <string>
#include <string_view>

#include "platform/common/error.h"

namespace plugins::http {

struct DataUrl {
  std::string mime_type;  // serialised, e.g. "text/plain;charset=US-ASCII"
  std::string body;
};

// `url` is the parser's serialisation of a data URL (any fragment is ignored). Fails when the URL
// has no "," or its base64 body does not decode.
vel::Result<DataUrl> decode_data_url(std::string_view url);

// The MIME type's serialisation after the WHATWG rules, or nothing when `text` is not one.
std::optional<std::string> normalize_mime_type(std::string_view text);

}  // namespace plugins::http
