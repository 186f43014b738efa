#pragma once
// What every libcurl transfer of ours shares: the options that decide which response heads
// reach us and how they are read, the one reader of those heads, and the redirect rule.
//
// libcurl hands the header callback every head of a transfer, one line at a time: interim
// answers (1xx) before the real one, the head of each redirect, and, through an HTTPS proxy, the
// proxy's own answer to CONNECT unless it is told not to. Whoever takes the first head that
// looks final for the host's answer reads a proxy's "200 Connection established" instead.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/download/libcurl.h"
#include "platform/url/url.h"

namespace download {

// One complete response head.
struct ResponseHead {
  long status = 0;
  std::string reason;  // the status line's text after the code; empty over HTTP/2
  std::vector<std::pair<std::string, std::string>> headers;  // in order; folded lines joined

  // The first value of header `name` (any case).
  const std::string* find(std::string_view name) const;
  // Content-Length, only when it reads as an unsigned decimal number.
  std::optional<uint64_t> content_length() const;
};

// Reads response heads from the lines libcurl's header callback gets.
class HeadReader {
 public:
  // Takes one line (with its line end). Answers the head once the blank line has ended it,
  // unless it was an interim answer, whose real answer follows; lines outside a head
  // (trailers after the body) are ignored.
  const ResponseHead* feed(std::string_view line);

 private:
  ResponseHead head_;
  bool in_head_ = false;  // between a status line and its blank line
};

// A redirect that a transfer following redirects takes: 301, 302, 303, 307 or 308 with a
// Location. Every other head (304 and 300 included) is the answer.
bool is_redirect(const ResponseHead& head);

// Where redirect `head` leads from `from`: its Location read by the URL parser against the URL
// fetched, without a fragment. Nothing when it does not read as a URL. The caller checks the URL
// it gets and fetches `href()` of it, so libcurl never reads a text that was not checked.
std::optional<url::Url> redirect_target(const ResponseHead& head, std::string_view from);

// Called with every head a transfer receives that is not an interim answer, redirects
// included; false stops the transfer.
using OnHead = std::function<bool(const ResponseHead&)>;

// What the shared options keep for the length of a transfer; it must outlive the transfer.
struct HeadCallback {
  HeadReader reader;
  OnHead on_head;
};

// The options every transfer of ours sets: no signals, no CONNECT heads, libcurl's redirects
// off (each transfer follows is_redirect heads itself, after checking their target), errors into
// `errors` (CURL_ERROR_SIZE bytes), and every head through `heads`.
void set_shared_options(const libcurl::Api& curl, CURL* handle, HeadCallback& heads, char* errors);

}  // namespace download
