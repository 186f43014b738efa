#include "platform/download/transfer.h"

#include <openssl/ssl.h>
#include <strings.h>

#include <cctype>

namespace download {
namespace {

std::string_view trim_ows(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::optional<uint64_t> parse_length(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& heads = *static_cast<HeadCallback*>(user);
  const size_t n = size * count;
  const ResponseHead* head = heads.reader.feed(std::string_view(data, n));
  if (!head) return n;
  heads.ends_with_connection = head->ends_with_connection();
  heads.close_notify = false;
  if (heads.on_head && !heads.on_head(*head)) return 0;
  return n;
}

void on_tls_message(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
  const auto* bytes = static_cast<const unsigned char*>(buf);
  if (!write_p && content_type == SSL3_RT_ALERT && len >= 2 && bytes[1] == SSL_AD_CLOSE_NOTIFY)
    static_cast<HeadCallback*>(arg)->close_notify = true;
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  watch_tls_end(ssl_ctx, *static_cast<HeadCallback*>(user));
  return CURLE_OK;
}

}  // namespace

const std::string* ResponseHead::find(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequal(key, name)) return &value;
  }
  return nullptr;
}

std::optional<uint64_t> ResponseHead::content_length() const {
  const std::string* value = find("content-length");
  return value ? parse_length(*value) : std::nullopt;
}

bool ResponseHead::ends_with_connection() const {
  if (major != 1 || (status >= 100 && status < 200) || status == 204 || status == 304) return false;
  return !find("content-length") && !find("transfer-encoding");
}

const ResponseHead* HeadReader::feed(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    head_ = ResponseHead{};
    in_head_ = true;
    if (line.size() > 5 && line[5] >= '0' && line[5] <= '9') head_.major = line[5] - '0';
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view rest = line.substr(space + 1);
      size_t digits = 0;
      while (digits < rest.size() && digits < 3 && std::isdigit(static_cast<unsigned char>(rest[digits]))) {
        head_.status = head_.status * 10 + (rest[digits] - '0');
        ++digits;
      }
      head_.reason = std::string(trim_ows(rest.substr(digits)));
    }
    return nullptr;
  }
  if (!in_head_) return nullptr;
  if (trim_ows(line).empty()) {
    in_head_ = false;
    if (head_.status >= 100 && head_.status < 200) return nullptr;
    return &head_;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !head_.headers.empty()) {
    head_.headers.back().second += " " + std::string(trim_ows(line));  // obsolete line folding
    return nullptr;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return nullptr;
  head_.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1))));
  return nullptr;
}

bool is_redirect(const ResponseHead& head) {
  const long s = head.status;
  return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && head.find("location");
}

std::optional<url::Url> redirect_target(const ResponseHead& head, std::string_view from) {
  const std::string* location = head.find("location");
  if (!location) return std::nullopt;
  auto base = url::parse(from);
  if (!base) return std::nullopt;
  auto next = url::parse(*location, &*base);
  if (!next) return std::nullopt;
  next->fragment.reset();
  return std::move(*next);
}

void set_shared_options(const libcurl::Api& curl, CURL* h, HeadCallback& heads, char* errors) {
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &heads);
  curl.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  curl.easy_setopt(h, CURLOPT_SSL_CTX_DATA, &heads);
}

void watch_tls_end(void* ssl_ctx, HeadCallback& heads) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_msg_callback(ctx, on_tls_message);
  SSL_CTX_set_msg_callback_arg(ctx, &heads);
}

std::optional<std::string> cut_short(const libcurl::Api& curl, CURL* h, const HeadCallback& heads, bool has_body) {
  if (!has_body || !heads.ends_with_connection || heads.close_notify) return std::nullopt;
  const char* scheme = nullptr;
  if (curl.easy_getinfo(h, CURLINFO_SCHEME, &scheme) != CURLE_OK || !scheme || ::strcasecmp(scheme, "https") != 0)
    return std::nullopt;  // without TLS nothing tells a cut from the end
  return "transfer closed without a TLS close_notify: the body may be incomplete";
}

}  // namespace download
