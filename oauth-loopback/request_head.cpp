/*
 * A byte-at-a-time state machine: step walks the request line, the header lines and the closing
 * blank line, recording offsets rather than copies, and feed moves the position only past accepted
 * bytes. head turns those offsets into views of the caller's buffer, which must therefore hold
 * every byte fed from the first. A target or a header is recorded only when its line ends, so a
 * partial head shows only finished lines.
 */
#include "oauth-loopback/request_head.h"

namespace oauth {
namespace {

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_target_char(unsigned char c) { return (c >= 0x21 && c <= 0x7E) || c >= 0x80; }

bool is_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80; }

bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

constexpr std::string_view version_start = "HTTP/1.";

}  // namespace

// One byte in the grammar: a request line of a token method, a target and HTTP/1.0 or HTTP/1.1;
// header lines of a token name, a colon and a value trimmed of blanks; each line ended by CRLF
// or a bare LF, and empty lines before the request line tolerated, as HTTP/1.1 asks of servers.
void RequestHeadParser::step(unsigned char c) {
  const auto go = [this](State next) { state_ = next; };
  const auto fail = [this] { state_ = State::failed; };
  const auto begin = [this](State next) {
    mark_ = pos_;
    state_ = next;
  };
  // Measures from the token's first byte to the byte that ended it: for "GET " the mark is 0 and
  // the space is at 3, giving Span{0, 3}.
  const auto taken = [this] { return Span{mark_, pos_ - mark_}; };
  switch (state_) {
    case State::leading:
      if (c == '\n') return;
      if (c == '\r') return go(State::leading_lf);
      return is_token_char(c) ? begin(State::method) : fail();
    case State::leading_lf:
      return c == '\n' ? go(State::leading) : fail();
    case State::method:
      if (is_token_char(c)) return;
      if (c != ' ') return fail();
      method_ = taken();
      return go(State::target_start);
    case State::target_start:
      return is_target_char(c) ? begin(State::target) : fail();
    case State::target:
      if (is_target_char(c)) return;
      if (c != ' ') return fail();
      pending_ = taken();
      version_matched_ = 0;
      return go(State::version);
    case State::version:
      if (c != static_cast<unsigned char>(version_start[version_matched_])) return fail();
      // Each byte must equal the next one of "HTTP/1."; after all seven match, a single 0 or 1
      // ends the version, so "HTTP/1.2" fails at the "2".
      if (++version_matched_ == version_start.size()) go(State::version_digit);
      return;
    case State::version_digit:
      return c == '0' || c == '1' ? go(State::request_end) : fail();
    case State::request_end:
      if (c == '\r') return go(State::request_lf);
      // A bare LF ends the request line just as a CRLF does.
      [[fallthrough]];
    case State::request_lf:
      if (c != '\n') return fail();
      target_ = pending_;  // the target counts once its line is over
      return go(State::line_start);
    case State::line_start:
      if (c == '\n') return go(State::done);
      if (c == '\r') return go(State::final_lf);
      // The limit is checked at the first byte of a new header line: with max_headers 2, a third
      // header fails the head, while the blank line after two still completes it.
      if (headers_.size() == max_headers_ || !is_token_char(c)) return fail();
      return begin(State::name);
    case State::name:
      if (is_token_char(c)) return;
      if (c != ':') return fail();
      name_ = taken();
      return go(State::value_start);
    case State::value_start:
      if (is_blank(c)) return;
      // The value begins at its first non-blank byte and falls through to be judged there. For
      // "Host:  a b \r\n" the mark is at "a" and value_end_ stops after "b", giving "a b"; a line
      // ending right after the colon gives an empty value.
      mark_ = value_end_ = pos_;
      go(State::value);
      [[fallthrough]];
    case State::value:
      if (c == '\r' || c == '\n') {
        pending_ = Span{mark_, value_end_ - mark_};
        if (c == '\r') return go(State::header_lf);
      } else {
        if (!is_value_char(c)) return fail();
        if (!is_blank(c)) value_end_ = pos_ + 1;
        return;
      }
      [[fallthrough]];
    case State::header_lf:
      if (c != '\n') return fail();
      headers_.emplace_back(name_, pending_);  // a header counts once its line is over
      return go(State::line_start);
    case State::final_lf:
      return c == '\n' ? go(State::done) : fail();
    case State::done:
    case State::failed:
      return;
  }
}

RequestHead::Status RequestHeadParser::feed(std::string_view more) {
  for (const char byte : more) {
    if (state_ == State::done || state_ == State::failed) break;
    step(static_cast<unsigned char>(byte));
    // A failing byte leaves pos_ at its own offset, while the LF that completes the head is still
    // counted, so size() covers the blank line.
    if (state_ != State::failed) ++pos_;
  }
  return status();
}

RequestHead::Status RequestHeadParser::status() const {
  if (state_ == State::done) return RequestHead::Status::complete;
  if (state_ == State::failed) return RequestHead::Status::error;
  return RequestHead::Status::partial;
}

RequestHead RequestHeadParser::head(std::string_view bytes) const {
  const auto view = [bytes](Span s) { return bytes.substr(s.at, s.size); };
  RequestHead head;
  head.status = status();
  if (method_) head.method = view(*method_);
  if (target_) head.target = view(*target_);
  for (const auto& [name, value] : headers_) head.headers.push_back({view(name), view(value)});
  return head;
}

RequestHead parse_request_head(std::string_view bytes, size_t max_headers) {
  RequestHeadParser parser(max_headers);
  parser.feed(bytes);
  return parser.head(bytes);
}

}  // namespace oauth
