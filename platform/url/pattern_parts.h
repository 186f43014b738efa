#pragma once
// The pieces of the URL pattern compiler: the tokenizer shared by the constructor-string splitter
// and the per-component pattern parser, and the part list a component pattern parses into.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/error.h"

namespace url::detail {

struct PatternToken {
  enum Type { kOpen, kClose, kRegexp, kName, kChar, kEscapedChar, kOtherModifier, kAsterisk, kEnd, kInvalidChar };
  Type type;
  size_t index;  // byte offset of the token in the pattern text
  std::string_view value;
};

// Lenient tokenizing turns malformed syntax into kInvalidChar tokens (the constructor string is
// only split, not judged); strict tokenizing refuses it.
vel::Result<std::vector<PatternToken>> tokenize(std::string_view input, bool strict);

struct Part {
  enum Type { kFixedText, kRegexp, kSegmentWildcard, kFullWildcard } type;
  enum Modifier { kNone, kOptional, kZeroOrMore, kOneOrMore } modifier = kNone;
  std::string value;  // fixed text, already canonicalised
  std::string name;
  std::string prefix, suffix;
};

struct PatternOptions {
  std::string delimiter;  // "" or one ASCII character
  std::string prefix;     // "" or one ASCII character
};

// Canonicalises one piece of fixed text of a component, or refuses it.
using EncodingCallback = std::function<vel::Result<std::string>(std::string_view)>;

vel::Result<std::vector<Part>> parse_pattern(std::string_view input, const PatternOptions& options,
                                             const EncodingCallback& encode);

// The components that a constructor string names; a component it leaves out is absent.
struct PatternInit {
  std::optional<std::string> protocol, username, password, hostname, port, pathname, search, hash;
};

// `protocol_is_special` tells whether a protocol pattern can match a special scheme; the splitter
// needs it to know whether an authority follows.
vel::Result<PatternInit> split_constructor_string(
    std::string_view input, const std::function<vel::Result<bool>(std::string_view)>& protocol_is_special);

}  // namespace url::detail
