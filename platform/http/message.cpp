#include "platform/http/message.h"

#include <algorithm>

namespace http {

const std::string* Fields::first(std::string_view name) const {
  for (const auto& f : fields_) {
    if (vel::ascii_iequals(f.name, name)) return &f.value;
  }
  return nullptr;
}

void Fields::set(std::string_view name, std::string value) {
  erase(name);
  fields_.push_back({std::string(name), std::move(value)});
}

void Fields::add(std::string_view name, std::string value) {
  auto last = fields_.end();
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (vel::ascii_iequals(it->name, name)) last = it + 1;
  }
  fields_.insert(last, {std::string(name), std::move(value)});
}

void Fields::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return vel::ascii_iequals(f.name, name); });
}

const std::string* Request::param(std::string_view name) const {
  for (const auto& [n, v] : params) {
    if (n == name) return &v;
  }
  return nullptr;
}

Response text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace http
