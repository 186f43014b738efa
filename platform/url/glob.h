#pragma once
// Shell-style wildcard patterns over whole texts, case-sensitive: "*" matches any run of bytes
// ("/" included, empty included), "?" exactly one character, "[abc]", "[a-z]", "[!x]" / "[^x]"
// one character of (or not of) a class. "\" escapes the next character. A "[" without a closing
// "]" is an error, not a literal, so a typo in an allow-list shows at build time.
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "platform/common/error.h"

namespace url {

class Glob {
 public:
  static vel::Result<Glob> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& source() const { return source_; }

  struct Token {
    enum Kind { kLiteral, kAnyChar, kAnyRun, kClass } kind;
    std::string literal;                            // kLiteral: the bytes to match
    bool negated = false;                           // kClass
    std::vector<std::pair<char32_t, char32_t>> ranges;  // kClass: inclusive code-point ranges
  };

 private:
  Glob() = default;
  std::string source_;
  std::vector<Token> tokens_;
};

}  // namespace url
