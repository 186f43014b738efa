#include "oauth-loopback/head_reader.h"

#include <fmt/format.h>


#include "platform/common/ascii.h"
#include "platform/common/utf8.h"

namespace oauth {
namespace {

// Whether a Host value names this listener: localhost or 127.0.0.1 in any case, with no port or
// with the listener's own. Any other name is a page that only pretends to be this listener,
// such as one whose own host name an attacker has made resolve to 127.0.0.1: the browser treats
// it as same-origin with the listener, and it must not hand in callbacks or end the sign-in.
bool names_listener(std::string_view host, uint16_t port) {
  const size_t colon = host.find(':');
  const std::string_view name = host.substr(0, colon);
  if (!vel::ascii_iequals(name, "localhost") && name != "127.0.0.1") return false;
  return colon == std::string_view::npos || host.substr(colon + 1) == fmt::format("{}", port);
}

}  // namespace

Verdict HeadReader::take(std::string_view more) {
  if (verdict_.kind != Verdict::wait) return verdict_;
  const size_t from = received_.size();
  received_.append(more.substr(0, head_limit - from));
  if (!parsing_) {
    if (received_.starts_with(stop_signal)) return verdict_ = {Verdict::stop, {}};
    if (stop_signal.starts_with(received_)) return verdict_;
    parsing_ = true;
    parser_.feed(received_);
  } else {
    parser_.feed(std::string_view(received_).substr(from));
  }
  switch (parser_.status()) {
    case RequestHead::Status::error:
      return verdict_ = {Verdict::refuse, {}};
    case RequestHead::Status::partial:
      // A head that can no longer be completed is refused like one that does not parse.
      if (received_.size() == head_limit) verdict_ = {Verdict::refuse, {}};
      return verdict_;
    case RequestHead::Status::complete:
      return verdict_ = judge();
  }
  return verdict_;
}

Verdict HeadReader::judge() const {
  const RequestHead head = parser_.head(received_);
  // Header names are ours to compare exactly, but a Host in any case is a Host to HTTP.
  for (const auto& header : head.headers) {
    if (vel::ascii_iequals(header.name, "Host") && !names_listener(header.value, port_)) {
      return {Verdict::refuse, {}};
    }
  }
  if (head.target.value_or("") == "/exit") return {Verdict::stop, {}};

  std::string_view host = "127.0.0.1";
  for (const auto& header : head.headers) {
    if (header.name == "Full-Url") return {Verdict::deliver, vel::utf8_lossy(header.value)};
    if (header.name == "Host") {
      host = vel::utf8_lossy(header.value).starts_with("localhost") ? "localhost" : "127.0.0.1";
    }
  }
  return {Verdict::answer, std::string(host)};
}

}  // namespace oauth
