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
  int major = 0;   // the HTTP version's major number: 1 for HTTP/1.0 and 1.1, 2 for HTTP/2
  long status = 0;
  std::string reason;  // the status line's text after the code; empty over HTTP/2
  std::vector<std::pair<std::string, std::string>> headers;  // in order; folded lines joined

  // The first value of header `name` (any case).
  const std::string* find(std::string_view name) const;
  // Content-Length, only when it reads as an unsigned decimal number.
  std::optional<uint64_t> content_length() const;
  // The body, if any, ends only where the connection does (HTTP/1 without a length or a
  // transfer coding, and not a status that has no body).
  bool ends_with_connection() const;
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
  bool ends_with_connection = false;  // the last head's body ends where the connection does
  bool close_notify = false;          // the peer has ended TLS with its close_notify since then
};

// The options every transfer of ours sets: no signals, no CONNECT heads, libcurl's redirects
// off (each transfer follows is_redirect heads itself, after checking their target), errors into
// `errors` (CURL_ERROR_SIZE bytes), every head through `heads`, and a watch on how TLS ends.
void set_shared_options(const libcurl::Api& curl, CURL* handle, HeadCallback& heads, char* errors);

// Notes in `heads` the peer's close_notify on connections made from `ssl_ctx` (an SSL_CTX).
// set_shared_options installs it; a transfer that sets an SSL context callback of its own calls
// it from there.
void watch_tls_end(void* ssl_ctx, HeadCallback& heads);

// A body that ends with the connection is complete only if TLS ended with the peer's
// close_notify; a connection cut under TLS (a proxy or a host that dies mid-body) looks to
// libcurl like the body's end. The failure's text, after a transfer that libcurl took for
// complete, when its body may have been cut short; `has_body` is false for a HEAD request.
std::optional<std::string> cut_short(const libcurl::Api& curl, CURL* handle, const HeadCallback& heads,
                                     bool has_body = true);

}  // namespace download
