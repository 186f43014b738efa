#pragma once
// A small HTTP/1 request-head parser for the sign-in listener. It parses in place: the method,
// target and header texts are views into the caller's buffer, and at most a fixed number of
// header lines are accepted.
#include <optional>
#include <string_view>
#include <vector>

namespace oauth {

struct RequestHead {
  enum class Status {
    complete,  // the head ended with its empty line
    partial,   // the buffer ended first; what was complete so far is filled in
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

RequestHead parse_request_head(std::string_view bytes, size_t max_headers);

}  // namespace oauth
