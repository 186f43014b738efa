#include "platform/http/extract.h"

#include <string>

#include "platform/common/utf8.h"
#include "platform/common/hex.h"

namespace http {
namespace {

bool is_visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

size_t token_end(std::string_view s, size_t i) {
  while (i < s.size() && is_tchar(s[i])) ++i;
  return i;
}

size_t skip_blanks(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

}  // namespace

std::optional<Response> decode_path_params(Request& req) {
  std::optional<Response> failure;
  for (auto& [name, value] : req.params) {
    value = vel::percent_decode(value);  // a "%" without two hex digits stays as it is
    if (!failure && !vel::is_valid_utf8(value)) failure = text(400, "Invalid URL: Invalid UTF-8 in `" + name + "`");
  }
  return failure;
}

bool is_json_content_type(std::string_view v) {
  if (!is_visible_ascii(v)) return false;
  size_t i = token_end(v, 0);
  const std::string_view type = v.substr(0, i);
  if (type.empty() || i >= v.size() || v[i] != '/') return false;
  const size_t sub_start = i + 1;
  i = token_end(v, sub_start);
  std::string_view subtype = v.substr(sub_start, i - sub_start);
  if (subtype.empty()) return false;
  std::string_view suffix;
  if (const size_t plus = subtype.rfind('+'); plus != std::string_view::npos) {
    suffix = subtype.substr(plus + 1);
    subtype = subtype.substr(0, plus);
    if (subtype.empty() || suffix.empty()) return false;
  }
  // Parameters: ; name=value, the value a token or a quoted string.
  for (;;) {
    i = skip_blanks(v, i);
    if (i == v.size()) break;
    if (v[i] != ';') return false;
    i = skip_blanks(v, i + 1);
    const size_t name_end = token_end(v, i);
    if (name_end == i || name_end >= v.size() || v[name_end] != '=') return false;
    i = name_end + 1;
    if (i < v.size() && v[i] == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\') ++i;
      }
      if (i >= v.size()) return false;
      ++i;
    } else {
      const size_t value_end = token_end(v, i);
      if (value_end == i) return false;
      i = value_end;
    }
  }
  return vel::ascii_iequals(type, "application") && (vel::ascii_iequals(subtype, "json") || vel::ascii_iequals(suffix, "json"));
}

std::optional<Response> require_json_content_type(const Request& req) {
  const std::string* v = req.headers.first("content-type");
  if (v && is_json_content_type(*v)) return std::nullopt;
  return text(415, "Expected request with `Content-Type: application/json`");
}

Response body_too_large() { return text(413, "Failed to buffer the request body: length limit exceeded"); }

Response body_read_failed(std::string_view error) {
  return text(400, "Failed to buffer the request body: " + std::string(error));
}

Response json_syntax_rejection(std::string_view detail) {
  return text(400, "Failed to parse the request body as JSON: " + std::string(detail));
}

Response json_data_rejection(std::string_view detail) {
  return text(422, "Failed to deserialize the JSON body into the target type: " + std::string(detail));
}

std::string_view visible_ascii_header(const Request& req, std::string_view name) {
  const std::string* v = req.headers.first(name);
  if (!v || !is_visible_ascii(*v)) return {};
  return *v;
}

std::optional<Response> websocket_upgrade_test(const Request& req) {
  if (req.version < 20) {
    if (req.method != "GET") return text(405, "Request method must be `GET`");
    const std::string* connection = req.headers.first("connection");
    bool has_upgrade = false;
    if (connection && vel::is_valid_utf8(*connection)) {
      std::string lower = *connection;
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      has_upgrade = lower.find("upgrade") != std::string::npos;
    }
    if (!has_upgrade) return text(400, "Connection header did not include 'upgrade'");
    const std::string* upgrade = req.headers.first("upgrade");
    if (!upgrade || !vel::ascii_iequals(*upgrade, "websocket")) return text(400, "`Upgrade` header did not include 'websocket'");
    if (!req.headers.has("sec-websocket-key")) return text(400, "`Sec-WebSocket-Key` header missing");
  } else if (req.method != "CONNECT") {
    return text(405, "Request method must be `CONNECT`");
  }
  const std::string* version = req.headers.first("sec-websocket-version");
  if (!version || *version != "13") return text(400, "`Sec-WebSocket-Version` header did not include '13'");
  // Every HTTP/1 connection of this server can switch protocols, so the 426 answer of the
  // test never arises here.
  return std::nullopt;
}

}  // namespace http
