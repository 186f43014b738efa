#include "src/server/bodies.h"

#include <array>
#include <optional>

#include "platform/json/reader.h"

namespace server {
namespace {

using json::DecodeError;
using json::ErrorClass;
using json::Read;
using json::Reader;

std::unexpected<DecodeError> at(DecodeError e, std::string location) {
  e.location = std::move(location);
  return std::unexpected(std::move(e));
}

std::unexpected<DecodeError> bare(DecodeError e) { return std::unexpected(std::move(e)); }

// Field value types.

Read<void> read_text(Reader& r, std::string& out) {
  const auto c = r.peek_token();
  if (!c) return bare(r.error_at_next(json::msg::eof_value));
  if (*c == '"') {
    auto s = r.string();
    if (!s) return bare(std::move(s.error()));
    out = std::move(*s);
    return {};
  }
  auto found = r.describe_next();
  if (!found) return bare(std::move(found.error()));
  return bare(r.invalid_type(*found, "a string"));
}

Read<void> read_u16(Reader& r, uint16_t& out) {
  const auto c = r.peek_token();
  if (!c) return bare(r.error_at_next(json::msg::eof_value));
  if (*c != '-' && (*c < '0' || *c > '9')) {
    auto found = r.describe_next();
    if (!found) return bare(std::move(found.error()));
    return bare(r.invalid_type(*found, "u16"));
  }
  auto n = r.number();
  if (!n) return bare(std::move(n.error()));
  using Kind = json::Number::Kind;
  if (n->kind == Kind::Float) return bare(r.invalid_type(json::describe_number(*n), "u16"));
  if ((n->kind == Kind::Unsigned && n->u <= 65535) || (n->kind == Kind::Signed && n->i == 0)) {
    out = static_cast<uint16_t>(n->u);
    return {};
  }
  const std::string found = json::describe_number(*n);
  return bare(r.error_here("invalid value: " + found + ", expected u16", ErrorClass::Data));
}

// A declared body: its fields in declaration order, and how it names itself in messages.
template <class Body, size_t N>
struct Shape {
  std::string_view expecting;        // "struct ResizeBody"
  std::string_view expecting_array;  // "struct ResizeBody with 2 elements"
  std::array<std::string_view, N> fields;
  Read<void> (*read_field)(Reader&, Body&, size_t field);

  std::optional<size_t> field(std::string_view key) const {
    for (size_t i = 0; i < N; ++i)
      if (fields[i] == key) return i;
    return std::nullopt;
  }
};

template <class Body, size_t N>
Read<Body> from_object(Reader& r, const Shape<Body, N>& shape) {
  Body body;
  std::array<bool, N> seen{};
  for (bool first = true;; first = false) {
    auto key = r.next_key(first);
    if (!key) return bare(std::move(key.error()));
    if (!*key) break;
    const auto f = shape.field(**key);
    if (f && seen[*f]) {
      // Its value is never read, so a malformed one does not matter.
      r.peek_token();
      return bare(r.error_here("duplicate field `" + std::string(shape.fields[*f]) + "`", ErrorClass::Data));
    }
    if (auto c = r.colon(); !c) return bare(std::move(c.error()));
    if (f) {
      if (auto v = shape.read_field(r, body, *f); !v) return at(std::move(v.error()), std::move(**key));
      seen[*f] = true;
    } else if (auto s = r.skip_value(); !s) {
      return at(std::move(s.error()), std::move(**key));
    }
  }
  r.take();
  r.leave();
  for (size_t i = 0; i < N; ++i)
    if (!seen[i])
      return bare(r.error_here("missing field `" + std::string(shape.fields[i]) + "`", ErrorClass::Data));
  return body;
}

template <class Body, size_t N>
Read<Body> from_array(Reader& r, const Shape<Body, N>& shape) {
  Body body;
  for (size_t i = 0; i < N; ++i) {
    auto more = r.next_element(i == 0);
    if (!more) return bare(std::move(more.error()));
    if (!*more) {
      r.take();
      return bare(r.error_here(
          "invalid length " + std::to_string(i) + ", expected " + std::string(shape.expecting_array),
          ErrorClass::Data));
    }
    if (auto v = shape.read_field(r, body, i); !v)
      return at(std::move(v.error()), "[" + std::to_string(i) + "]");
  }
  // Every field is filled: the array must close here.
  auto c = r.peek_token();
  if (!c) return bare(r.error_at_next(json::msg::eof_list));
  if (*c == ',') {
    r.take();
    c = r.peek_token();
    return bare(r.error_at_next(c == ']' ? json::msg::trailing_comma : json::msg::trailing_characters));
  }
  if (*c != ']') return bare(r.error_at_next(json::msg::trailing_characters));
  r.take();
  r.leave();
  return body;
}

template <class Body, size_t N>
Read<Body> decode(std::string_view text, const Shape<Body, N>& shape) {
  Reader r(text);
  const auto c = r.peek_token();
  if (!c) return bare(r.error_at_next(json::msg::eof_value));
  if (*c != '{' && *c != '[') {
    auto found = r.describe_next();
    if (!found) return bare(std::move(found.error()));
    return bare(r.invalid_type(*found, shape.expecting));
  }
  if (auto e = r.enter(); !e) return bare(std::move(e.error()));
  auto body = *c == '{' ? from_object(r, shape) : from_array(r, shape);
  if (!body) return body;
  if (auto f = r.finish(); !f) return bare(std::move(f.error()));
  return body;
}

const Shape<CreateSessionBody, 1> create_session_body{
    "struct CreateSessionBody",
    "struct CreateSessionBody with 1 element",
    {"clientId"},
    [](Reader& r, CreateSessionBody& b, size_t) { return read_text(r, b.clientId); },
};

const Shape<ResizeBody, 2> resize_body{
    "struct ResizeBody",
    "struct ResizeBody with 2 elements",
    {"cols", "rows"},
    [](Reader& r, ResizeBody& b, size_t field) { return read_u16(r, field == 0 ? b.cols : b.rows); },
};

}  // namespace

std::expected<CreateSessionBody, json::DecodeError> read_create_session_body(std::string_view body) {
  return decode(body, create_session_body);
}

std::expected<ResizeBody, json::DecodeError> read_resize_body(std::string_view body) {
  return decode(body, resize_body);
}

std::expected<json::Value, json::DecodeError> read_start_body(std::string_view body) {
  return json::parse(body);
}

}  // namespace server
