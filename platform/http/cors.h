#pragma once
// A CORS layer with a fixed configuration: it answers every OPTIONS request itself (the
// preflight) and adds its headers to every other answer.
#include <string>
#include <vector>

#include "platform/http/router.h"

namespace http {

struct CorsConfig {
  std::vector<std::string> allowed_origins;  // compared byte for byte with `origin`
  std::string allow_methods;                 // e.g. "GET,POST,OPTIONS"
  std::string allow_headers;                 // e.g. "*"
  std::string expose_headers;                // sent on every non-preflight answer
  std::string vary;                          // appended to every answer
};

Layer cors_layer(CorsConfig config);

}  // namespace http
