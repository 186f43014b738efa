#include "platform/plugins/http/data_url.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/common/hex.h"
#include "platform/plugins/common/base64.h"
#include "platform/plugins/common/text.h"

namespace plugins::http {
namespace {

bool is_http_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_ascii_whitespace(char c) { return is_http_whitespace(c) || c == '\f'; }

bool is_quoted_string_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u <= 0x7e) || u >= 0x80;
}

std::string_view trim(std::string_view s, bool (*ws)(char)) {
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> normalize_mime_type(std::string_view text) {
  const std::string_view input = trim(text, is_http_whitespace);
  const size_t slash = input.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view type = input.substr(0, slash);
  size_t pos = slash + 1;
  const size_t semi = input.find(';', pos);
  const std::string_view subtype =
      trim(input.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos), is_http_whitespace);
  if (!is_token(type) || !is_token(subtype)) return std::nullopt;
  std::string out = ascii_lower(type) + "/" + ascii_lower(subtype);

  std::vector<std::pair<std::string, std::string>> params;
  pos = semi;
  while (pos != std::string_view::npos && pos < input.size()) {
    ++pos;  // the ';'
    while (pos < input.size() && is_http_whitespace(input[pos])) ++pos;
    size_t end = pos;
    while (end < input.size() && input[end] != ';' && input[end] != '=') ++end;
    std::string name = ascii_lower(input.substr(pos, end - pos));
    pos = end;
    if (pos >= input.size()) break;
    if (input[pos] == ';') continue;
    ++pos;  // the '='
    if (pos >= input.size()) break;
    std::string value;
    if (input[pos] == '"') {
      ++pos;
      while (pos < input.size() && input[pos] != '"') {
        if (input[pos] == '\\' && pos + 1 < input.size()) ++pos;
        value += input[pos++];
      }
      pos = input.find(';', pos);
    } else {
      end = input.find(';', pos);
      value = std::string(trim(input.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos),
                               is_http_whitespace));
      pos = end;
      if (value.empty()) continue;
    }
    if (is_token(name) && std::all_of(value.begin(), value.end(), is_quoted_string_char) &&
        std::none_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; }))
      params.emplace_back(std::move(name), std::move(value));
  }
  for (const auto& [name, value] : params) {
    out += ";" + name + "=";
    if (is_token(value)) {
      out += value;
    } else {
      out += '"';
      for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
  }
  return out;
}

vel::Result<DataUrl> decode_data_url(std::string_view url) {
  if (const size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  if (url.size() < 5 || ascii_lower(url.substr(0, 5)) != "data:") return vel::fail("not a data URL");
  url.remove_prefix(5);
  const size_t comma = url.find(',');
  if (comma == std::string_view::npos) return vel::fail("invalid data URL: no comma");
  std::string mime(trim(url.substr(0, comma), is_ascii_whitespace));
  std::string body = vel::percent_decode(url.substr(comma + 1));

  // ";base64", possibly with spaces before "base64", marks a base64 body.
  std::string folded = ascii_lower(mime);
  if (folded.ends_with("base64")) {
    std::string_view head = std::string_view(mime).substr(0, mime.size() - 6);
    while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
    if (!head.empty() && head.back() == ';') {
      head.remove_suffix(1);
      auto decoded = base64_decode(body);
      if (!decoded) return vel::fail("invalid data URL: the body is not valid base64");
      body = std::move(*decoded);
      mime = std::string(head);
    }
  }
  if (mime.starts_with(';')) mime = "text/plain" + mime;
  auto normalized = normalize_mime_type(mime);
  return DataUrl{normalized ? std::move(*normalized) : "text/plain;charset=US-ASCII", std::move(body)};
}

}  // namespace plugins::http
