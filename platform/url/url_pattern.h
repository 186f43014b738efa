#pragma once
// URL patterns written as constructor strings ("https://app.example.com",
// "http://localhost:51050/**"), compiled once into one matcher per URL component.
//
// Defaults applied to what the string leaves out, before compiling:
//   - username and password not given: match anything;
//   - port not given: only the scheme's default port (a URL without a written port);
//   - pathname not given, empty or "/": match anything;
//   - search (query) and hash (fragment) not given or empty: match anything.
// Supported pattern syntax per component: fixed text, "*" (any run of characters, "/" included),
// named groups ":name" (a run without the component's delimiter), "{...}" groups, and the
// modifiers "?", "+", "*" after a group. Regular-expression groups "(...)" are refused at compile
// time. Matching is case-sensitive and runs on the parsed URL, whose scheme and host are already
// lower case; fixed host text goes through the URL parser's host parser first (lower case, IDNA,
// IPv4 forms) when the scheme pattern can match a special scheme, and is kept as written otherwise.
#include <memory>
#include <string>
#include <string_view>

#include "platform/common/error.h"
#include "platform/url/url.h"

namespace url {

class UrlPattern {
 public:
  static vel::Result<UrlPattern> compile(std::string_view constructor_string);

  bool test(const Url& url) const;  // every component matches
  const std::string& source() const { return source_; }

  enum Component : int { kProtocol, kUsername, kPassword, kHostname, kPort, kPathname, kSearch, kHash, kComponentCount };
  // A component's pattern text as compiled, after the defaults above (for diagnostics and tests).
  const std::string& component(Component which) const;

  struct Compiled;  // defined in url_pattern.cpp

 private:
  UrlPattern() = default;
  std::string source_;
  std::shared_ptr<const Compiled> compiled_;  // shared, immutable: copies are cheap and thread-safe
};

}  // namespace url
