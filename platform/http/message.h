#pragma once
// Plain request and response types of the HTTP server. No Beast or Asio here: the code that
// builds routes and handlers sees only these.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/common/ascii.h"
#include "platform/http/websocket.h"

namespace http {

// Header fields in arrival (or insertion) order; names compare without regard to ASCII case.
class Fields {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of `name`, if any.
  const std::string* first(std::string_view name) const;
  bool has(std::string_view name) const { return first(name) != nullptr; }
  // Replaces every field of that name with one field at the end.
  void set(std::string_view name, std::string value);
  // Adds a field at the end.
  void append(std::string_view name, std::string value) { fields_.push_back({std::string(name), std::move(value)}); }
  // Adds a field after any of the same name.
  void add(std::string_view name, std::string value);
  void erase(std::string_view name);

  const std::vector<Field>& list() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string target;  // the request target as sent
  std::string path;    // its path, still percent-encoded; "" when the target has none
  Fields headers;
  std::string body;  // filled only for endpoints that read a body

  // Set by the router: the pattern of the matched route ("" when none matched) and the
  // path parameters in path order, raw until decode_path_params has run.
  std::string route;
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* param(std::string_view name) const;
  // Whether the target was in origin or absolute form: only such a request can name a route.
  bool has_path() const { return path.starts_with('/'); }
};

struct Response {
  unsigned status = 200;
  Fields headers;
  std::string body;
  // Set on a 101 answer: runs with the socket once the connection has been switched over.
  std::function<void(WebSocket)> on_upgrade;
  // Set by the layer that checks the peer's credentials, when they passed. Until one of its
  // requests is answered so (or upgraded), a connection counts among the unadmitted ones, of
  // which the server keeps only a bounded number.
  bool admitted = false;
};

// A plain-text answer ("text/plain; charset=utf-8").
Response text(unsigned status, std::string body);
// An answer with an empty body and no content type.
Response empty(unsigned status);

}  // namespace http
