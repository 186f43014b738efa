#pragma once
// A small HTTP/1 request-head parser for the sign-in listener. It takes a head in whatever pieces
// it arrives, each byte once, so that a head that trickles in costs no more than one that comes
// whole; and it tells a head that cannot become HTTP/1 from one still on its way at the first
// byte that shows it. What it has parsed are views into the caller's buffer of every byte fed,
// and at most a fixed number of header lines are accepted.
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace oauth {

struct RequestHead {
  enum class Status {
    complete,  // the head ended with its empty line
    partial,   // the bytes ended first; what was complete so far is filled in
    error,     // not HTTP/1.0 or HTTP/1.1 request syntax, or too many header lines
  };
  struct Header {
    std::string_view name;
    std::string_view value;
  };

  Status status = Status::error;
  std::string_view method;
  std::optional<std::string_view> target;  // present once the request line was complete
  std::vector<Header> headers;              // the header lines that were complete
};

class RequestHeadParser {
 public:
  explicit RequestHeadParser(size_t max_headers) : max_headers_(max_headers) {}

  // Takes the bytes that follow those fed before and answers the status after them. Once the
  // status is complete or error it no longer changes, and later bytes are not looked at.
  RequestHead::Status feed(std::string_view more);
  RequestHead::Status status() const;
  // The head's length, blank line included, once it is complete.
  size_t size() const { return pos_; }
  // What has been parsed, as views into `bytes`, which holds every byte fed, from the first.
  RequestHead head(std::string_view bytes) const;

 private:
  enum class State {
    leading,      // empty lines before the request line
    leading_lf,   // a CR there, its LF to come
    method,
    target_start,
    target,
    version,      // "HTTP/1." matched up to version_matched_
    version_digit,
    request_end,  // the request line's CRLF or LF
    request_lf,
    line_start,   // a header line, or the blank line that ends the head
    name,
    value_start,  // blanks before the value
    value,
    header_lf,
    final_lf,
    done,
    failed,
  };
  struct Span {
    size_t at = 0, size = 0;
  };
  void step(unsigned char c);

  size_t max_headers_;
  State state_ = State::leading;
  size_t pos_ = 0;   // the offset of the next byte
  size_t mark_ = 0;  // where the current method, target, name or value began
  size_t value_end_ = 0;  // past the value's last byte that is not a blank
  size_t version_matched_ = 0;
  std::optional<Span> method_, target_;
  Span name_;
  Span pending_;  // the target, or a header's value, until its line is over
  std::vector<std::pair<Span, Span>> headers_;
};

// A head given whole.
RequestHead parse_request_head(std::string_view bytes, size_t max_headers);

}  // namespace oauth
