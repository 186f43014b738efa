#include <vector>

#include "platform/json/json.h"
#include "platform/json/reader.h"

namespace json {
namespace {

// One step of the path from the document down to the value being read.
struct Step {
  std::string_view key;  // for a member
  size_t index = 0;      // for an element
  bool is_key = false;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : reader_(text) {}

  Read<Value> value();
  Read<void> finish() { return reader_.finish(); }

 private:
  // The reader knows positions, the parser knows where in the document it is.
  std::unexpected<DecodeError> located(DecodeError e) const {
    if (path_.empty()) return std::unexpected(std::move(e));
    std::string& location = e.location.emplace();
    for (const Step& s : path_) {
      if (s.is_key) {
        if (&s != &path_.front()) location += '.';
        location += s.key;
      } else {
        location += '[' + std::to_string(s.index) + ']';
      }
    }
    return std::unexpected(std::move(e));
  }
  Read<Value> array();
  Read<Value> object();

  Reader reader_;
  std::vector<Step> path_;
};

Read<Value> Parser::value() {
  const auto c = reader_.peek_token();
  if (!c) return located(reader_.error_at_next(msg::eof_value));
  switch (*c) {
    case '"': {
      auto s = reader_.string();
      if (!s) return located(std::move(s.error()));
      return Value(std::move(*s));
    }
    case 't':
    case 'f':
    case 'n': {
      auto v = reader_.literal();
      if (!v) return located(std::move(v.error()));
      return v;
    }
    case '[':
      return array();
    case '{':
      return object();
    default:
      break;
  }
  if (*c != '-' && (*c < '0' || *c > '9')) return located(reader_.error_at_next(msg::expected_value));
  auto n = reader_.number();
  if (!n) return located(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned:
      return Value(n->u);
    case Number::Kind::Signed:
      return Value(n->i);
    case Number::Kind::Float:
      break;
  }
  return Value(n->f);
}

Read<Value> Parser::array() {
  if (auto e = reader_.enter(); !e) return located(std::move(e.error()));
  Value out = Value::array();
  for (size_t i = 0;; ++i) {
    auto more = reader_.next_element(i == 0);
    if (!more) return located(std::move(more.error()));
    if (!*more) break;
    path_.push_back(Step{.index = i});
    auto v = value();
    path_.pop_back();
    if (!v) return v;
    out.push_back(std::move(*v));
  }
  reader_.take();
  reader_.leave();
  return out;
}

Read<Value> Parser::object() {
  if (auto e = reader_.enter(); !e) return located(std::move(e.error()));
  Value out = Value::object();
  for (bool first = true;; first = false) {
    auto key = reader_.next_key(first);
    if (!key) return located(std::move(key.error()));
    if (!*key) break;
    if (auto c = reader_.colon(); !c) return located(std::move(c.error()));
    path_.push_back(Step{.key = **key, .is_key = true});
    auto v = value();
    path_.pop_back();
    if (!v) return v;
    out[std::move(**key)] = std::move(*v);  // a repeated key keeps its last value
  }
  reader_.take();
  reader_.leave();
  return out;
}

}  // namespace

std::string DecodeError::detail() const {
  std::string out;
  if (location) out = *location + ": ";
  out += message + " at line " + std::to_string(line) + " column " + std::to_string(column);
  return out;
}

std::expected<Value, DecodeError> parse(std::string_view text) {
  Parser p(text);
  auto v = p.value();
  if (!v) return v;
  if (auto f = p.finish(); !f) return std::unexpected(std::move(f.error()));
  return v;
}

}  // namespace json
