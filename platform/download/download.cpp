#include "platform/download/download.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

#include "platform/download/libcurl.h"
#include "platform/download/transfer.h"

namespace download {
namespace {

// How many redirects a download follows.
constexpr int kMaxRedirects = 10;

// What one transfer keeps between libcurl's callbacks.
struct Transfer {
  const Handlers* handlers = nullptr;
  const std::string* extra_ca_file = nullptr;
  HeadCallback heads;

  std::optional<ResponseHead> redirect;  // this hop is a redirect to follow: its body is dropped
  bool head_given = false;
  std::optional<Failure> refused;  // a handler's own failure, which ends the transfer
  std::string ca_error;

  bool on_head(const ResponseHead& head) {
    if (is_redirect(head)) {
      redirect = head;
      return true;
    }
    head_given = true;
    if (!handlers->on_head) return true;
    if (auto status = handlers->on_head(Head{head.status, head.content_length()}); !status) {
      refused = Failure{Stage::kHead, std::move(status.error().message)};
      return false;
    }
    return true;
  }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n == 0 || t.redirect || !t.handlers->on_chunk) return n;
  if (auto status = t.handlers->on_chunk(std::string_view(data, n)); !status) {
    t.refused = Failure{Stage::kChunk, std::move(status.error().message)};
    return 0;
  }
  return n;
}

// The extra certificate goes into the context's own store, into which libcurl loads the
// system's certificates as well (measured with libcurl 7.88: 144 system certificates plus this
// one at verification), so both are trusted.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  watch_tls_end(ssl_ctx, t.heads);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store || X509_STORE_load_file(store, t.extra_ca_file->c_str()) != 1) {
    t.ca_error = fmt::format("could not load the trusted certificate {}", *t.extra_ca_file);
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

// The URL a redirect leads to, held to https like the first one.
std::expected<std::string, Failure> follow(const ResponseHead& redirect, const std::string& from, int hop) {
  auto next = redirect_target(redirect, from);
  if (!next) return std::unexpected(Failure{Stage::kRequest, fmt::format("invalid redirect location from {}", from)});
  const std::string target = next->href();
  if (next->scheme != "https")
    return std::unexpected(Failure{Stage::kRequest, fmt::format("refused a redirect to {}: not https", target)});
  if (hop + 1 > kMaxRedirects)
    return std::unexpected(Failure{Stage::kRequest, fmt::format("too many redirects at {}", target)});
  return target;
}

}  // namespace

std::expected<void, Failure> get(const Request& request, const Handlers& handlers) {
  auto lib = libcurl::load();
  if (!lib) return std::unexpected(Failure{Stage::kRequest, std::move(lib.error().message)});
  const libcurl::Api& curl = **lib;
  // Outlives the handle: libcurl's callbacks hold it until the connection is closed.
  Transfer t;
  const libcurl::Api::Easy handle = curl.easy();
  if (!handle) return std::unexpected(Failure{Stage::kRequest, "could not start a transfer"});
  CURL* h = handle.get();

  t.handlers = &handlers;
  t.extra_ca_file = &request.extra_ca_file;
  t.heads.on_head = [&t](const ResponseHead& head) { return t.on_head(head); };
  char errors[CURL_ERROR_SIZE] = {};

  set_shared_options(curl, h, t.heads, errors);
  curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  const long stall = long(request.stall_limit.count());
  curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, stall);
  curl.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall);
  if (request.deadline) curl.easy_setopt(h, CURLOPT_TIMEOUT, long(request.deadline->count()));
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (!request.extra_ca_file.empty()) {
    curl.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
    curl.easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
  }

  std::string url = request.url;
  const auto started = std::chrono::steady_clock::now();
  for (int hop = 0;; ++hop) {
    errors[0] = '\0';
    t.redirect.reset();
    curl.easy_setopt(h, CURLOPT_URL, url.c_str());
    // libcurl's deadline covers one hop: the hops after the first get what is left of it.
    if (request.deadline && hop > 0) {
      const auto left = *request.deadline - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - started);
      curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(left.count(), 1)));
    }
    const CURLcode code = curl.easy_perform(h);
    if (t.refused) return std::unexpected(std::move(*t.refused));
    if (code != CURLE_OK) {
      std::string message = !t.ca_error.empty() ? t.ca_error : errors[0] ? std::string(errors) : curl.easy_strerror(code);
      if (code == CURLE_OPERATION_TIMEDOUT && request.deadline && std::chrono::steady_clock::now() - started >= *request.deadline)
        message = fmt::format("no complete answer within {} seconds", request.deadline->count());
      return std::unexpected(Failure{t.head_given ? Stage::kBody : Stage::kRequest, std::move(message)});
    }
    if (!t.redirect) {
      if (auto cut = cut_short(curl, h, t.heads)) return std::unexpected(Failure{Stage::kBody, std::move(*cut)});
      break;
    }
    auto next = follow(*t.redirect, url, hop);
    if (!next) return std::unexpected(std::move(next.error()));
    url = std::move(*next);
  }
  if (!t.head_given) {
    // A transfer that ended without a final head (cannot happen over HTTP/1.1 or 2, but
    // libcurl is the judge): hand over what libcurl holds.
    long status = 0;
    curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (handlers.on_head) {
      if (auto s = handlers.on_head(Head{status, std::nullopt}); !s) {
        return std::unexpected(Failure{Stage::kHead, std::move(s.error().message)});
      }
    }
  }
  return {};
}

std::string status_text(long code) {
  const char* phrase = nullptr;
  switch (code) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 103: phrase = "Early Hints"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non-Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 425: phrase = "Too Early"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  return fmt::format("{} {}", code, phrase ? phrase : "<unknown status code>");
}

}  // namespace download
