#include "oauth-loopback/request_head.h"

#include <string>

namespace oauth {
namespace {

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_target_char(unsigned char c) { return (c >= 0x21 && c <= 0x7E) || c >= 0x80; }

bool is_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80; }

class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  bool at_end() const { return pos_ >= bytes_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(bytes_[pos_]); }
  size_t pos() const { return pos_; }
  void advance(size_t n = 1) { pos_ += n; }
  std::string_view slice(size_t from) const { return bytes_.substr(from, pos_ - from); }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

enum class Step { ok, partial, error };

// A line end is CRLF or a bare LF.
Step line_end(Cursor& c) {
  if (c.at_end()) return Step::partial;
  if (c.peek() == '\n') {
    c.advance();
    return Step::ok;
  }
  if (c.peek() != '\r') return Step::error;
  c.advance();
  if (c.at_end()) return Step::partial;
  if (c.peek() != '\n') return Step::error;
  c.advance();
  return Step::ok;
}

// One or more characters of a class, ended by `terminator`, which is consumed.
Step run_until(Cursor& c, bool (*allowed)(unsigned char), char terminator, std::string_view& out) {
  const size_t start = c.pos();
  while (!c.at_end() && allowed(c.peek())) c.advance();
  if (c.at_end()) return Step::partial;
  if (c.peek() != static_cast<unsigned char>(terminator) || c.pos() == start) return Step::error;
  out = c.slice(start);
  c.advance();
  return Step::ok;
}

Step request_line(Cursor& c, RequestHead& head) {
  std::string_view target;
  if (auto s = run_until(c, is_token_char, ' ', head.method); s != Step::ok) return s;
  if (auto s = run_until(c, is_target_char, ' ', target); s != Step::ok) return s;
  for (char expected : std::string_view("HTTP/1.")) {
    if (c.at_end()) return Step::partial;
    if (c.peek() != static_cast<unsigned char>(expected)) return Step::error;
    c.advance();
  }
  if (c.at_end()) return Step::partial;
  if (c.peek() != '0' && c.peek() != '1') return Step::error;
  c.advance();
  if (auto s = line_end(c); s != Step::ok) return s;
  head.target = target;
  return Step::ok;
}

Step header_line(Cursor& c, RequestHead::Header& header) {
  if (auto s = run_until(c, is_token_char, ':', header.name); s != Step::ok) return s;
  while (!c.at_end() && (c.peek() == ' ' || c.peek() == '\t')) c.advance();
  const size_t start = c.pos();
  while (!c.at_end() && is_value_char(c.peek())) c.advance();
  if (c.at_end()) return Step::partial;
  std::string_view value = c.slice(start);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (auto s = line_end(c); s != Step::ok) return s;
  header.value = value;
  return Step::ok;
}

}  // namespace

RequestHead parse_request_head(std::string_view bytes, size_t max_headers) {
  RequestHead head;
  Cursor c(bytes);
  const auto finish = [&](Step s) {
    head.status = s == Step::partial ? RequestHead::Status::partial : RequestHead::Status::error;
    return head;
  };

  // Empty lines before the request line are tolerated, as HTTP/1.1 asks of servers.
  while (!c.at_end() && (c.peek() == '\r' || c.peek() == '\n')) {
    if (auto s = line_end(c); s != Step::ok) return finish(s);
  }
  if (auto s = request_line(c, head); s != Step::ok) return finish(s);

  for (;;) {
    if (c.at_end()) return finish(Step::partial);
    if (c.peek() == '\r' || c.peek() == '\n') {
      if (auto s = line_end(c); s != Step::ok) return finish(s);
      head.status = RequestHead::Status::complete;
      return head;
    }
    if (head.headers.size() == max_headers) return finish(Step::error);
    RequestHead::Header header;
    if (auto s = header_line(c, header); s != Step::ok) return finish(s);
    head.headers.push_back(header);
  }
}

}  // namespace oauth
