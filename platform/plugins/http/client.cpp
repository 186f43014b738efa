#include "platform/plugins/http/client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "platform/common/atomic_file.h"
#include "platform/download/libcurl.h"
#include "platform/download/transfer.h"
#include "platform/plugins/common/base64.h"
#include "platform/plugins/common/registry.h"
#include "platform/plugins/common/text.h"
#include "platform/runtime/runtime.h"

namespace plugins::http {
namespace {

std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

vel::Result<RequestConfig> read_client_config(const nlohmann::json& c) {
  if (!c.is_object()) return vel::fail("invalid clientConfig: expected an object");
  RequestConfig config;
  const auto url = c.find("url");
  if (url == c.end() || !url->is_string()) return vel::fail("invalid clientConfig: missing field `url`");
  config.url = url->get<std::string>();

  if (auto m = c.find("method"); m != c.end() && !m->is_null()) {
    if (!m->is_string() || !is_token(m->get_ref<const std::string&>()))
      return vel::fail("invalid clientConfig: the method must be an HTTP token");
    std::string method = m->get<std::string>();
    const std::string upper = ascii_upper(method);
    // The methods that fetch normalises, and the ones it refuses outright.
    for (std::string_view known : {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT"})
      if (upper == known) method = upper;
    if (upper == "CONNECT" || upper == "TRACE" || upper == "TRACK")
      return vel::fail(fmt::format("invalid clientConfig: the method {} is not allowed", method));
    config.method = std::move(method);
  }

  if (auto h = c.find("headers"); h != c.end()) {
    auto headers = read_header_list(*h, "invalid clientConfig: ");
    if (!headers) return std::unexpected(headers.error());
    config.headers = std::move(*headers);
  }

  if (auto b = c.find("body"); b != c.end() && !b->is_null()) {
    if (!b->is_string()) return vel::fail("invalid clientConfig: the body must be base64 text");
    auto bytes = base64_decode(b->get_ref<const std::string&>());
    if (!bytes) return vel::fail("invalid clientConfig: the body must be base64 text");
    if (config.method == "GET" || config.method == "HEAD")
      return vel::fail(fmt::format("invalid clientConfig: a {} request cannot have a body", config.method));
    config.body = std::move(*bytes);
  }

  if (auto r = c.find("redirect"); r != c.end() && !r->is_null()) {
    const std::string mode = r->is_string() ? r->get<std::string>() : "";
    if (mode == "follow") config.redirect = RequestConfig::Redirect::kFollow;
    else if (mode == "error") config.redirect = RequestConfig::Redirect::kError;
    else if (mode == "manual") config.redirect = RequestConfig::Redirect::kManual;
    else return vel::fail("invalid clientConfig: redirect must be \"follow\", \"error\" or \"manual\"");
  }
  if (auto n = c.find("maxRedirections"); n != c.end() && !n->is_null()) {
    if (!n->is_number_integer() || n->get<int64_t>() < 0) return vel::fail("invalid clientConfig: maxRedirections must be a whole number");
    config.max_redirections = static_cast<uint32_t>(std::min<int64_t>(n->get<int64_t>(), 1000));
  }
  if (auto t = c.find("connectTimeout"); t != c.end() && !t->is_null()) {
    if (!t->is_number() || t->get<double>() <= 0 || t->get<double>() > 86400000)
      return vel::fail("invalid clientConfig: connectTimeout must be a positive number of milliseconds");
    config.connect_timeout = std::chrono::milliseconds(static_cast<int64_t>(t->get<double>()));
  }
  return config;
}

nlohmann::json to_json(const ResponseHead& head, uint64_t rid) {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : head.headers) headers.push_back({name, value});
  return {{"status", head.status}, {"statusText", head.status_text}, {"headers", std::move(headers)},
          {"url", head.url}, {"rid", rid}};
}

// ---------------------------------------------------------------------------------------------

namespace {

struct Transfer {
  enum class Phase { kPrepared, kSending, kStreaming, kDone, kFailed };

  std::mutex mutex;
  std::condition_variable drained;  // the page read from the buffer, or the transfer is aborted
  Phase phase = Phase::kPrepared;
  std::deque<std::string> chunks;
  size_t buffered = 0;
  std::string failure;  // kFailed: why the body ended early
  std::optional<webview::Responder> pending_read;
  webview::Responder send_responder;
  std::atomic<bool> abort = false;
  uint64_t rid = 0;

  // Touched only by the thread that performs the transfer.
  RequestConfig config;
  Client::AdmitRedirect admit_redirect;
  std::string current_url;
  ResponseHead head;
  download::HeadCallback heads;
  std::optional<download::ResponseHead> redirect;  // this hop is a redirect to follow: drop its body
  bool answered = false;  // the final head went to the page

  // Takes up to kReadChunk bytes off the buffer. Called with the lock held.
  std::string take() {
    std::string out;
    while (!chunks.empty() && out.size() < Client::kReadChunk) {
      std::string& front = chunks.front();
      const size_t n = std::min(front.size(), Client::kReadChunk - out.size());
      out.append(front, 0, n);
      if (n == front.size()) chunks.pop_front();
      else front.erase(0, n);
    }
    buffered -= out.size();
    drained.notify_all();
    return out;
  }
};

nlohmann::json chunk_json(const std::string& bytes, bool done) {
  return {{"data", base64_encode(bytes)}, {"done", done}};
}

// A head of the transfer: a redirect that fetch's "follow" or "error" takes is kept for the
// hop after it (its body is dropped); any other head is the answer.
bool on_head(Transfer& t, const download::ResponseHead& received) {
  if (t.config.redirect != RequestConfig::Redirect::kManual && download::is_redirect(received)) {
    t.redirect = received;
    return true;
  }
  t.head.status = received.status;
  t.head.status_text = received.reason;
  t.head.headers = received.headers;
  t.head.url = t.current_url;
  {
    std::lock_guard lock(t.mutex);
    t.phase = Transfer::Phase::kStreaming;
  }
  t.answered = true;
  t.send_responder.resolve(to_json(t.head, t.rid));
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.redirect || n == 0) return n;
  std::optional<webview::Responder> reader;
  std::string piece;
  {
    std::unique_lock lock(t.mutex);
    t.chunks.emplace_back(data, n);
    t.buffered += n;
    if (t.pending_read) {
      reader = std::move(t.pending_read);
      t.pending_read.reset();
      piece = t.take();
    }
    // A slow reader holds the transfer back rather than letting the body pile up in memory.
    t.drained.wait(lock, [&] { return t.buffered < Client::kBufferLimit || t.abort; });
  }
  if (reader) reader->resolve(chunk_json(piece, false));
  return t.abort ? 0 : n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->abort ? 1 : 0;
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  // libcurl and the cookie store that every transfer shares are made for the first transfer
  // (ready), not with the client, so that starting the application opens no libcurl.
  const libcurl::Api* curl = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;  // outlive the share, whose clean-up locks
  libcurl::Api::Share share{nullptr, nullptr};
  std::optional<std::filesystem::path> jar;  // read into the store when it is made

  Registry<Transfer> transfers;

  // Makes libcurl and the store on the first call; later calls answer the same.
  vel::Status ready() {
    std::call_once(ready_once_, [this] {
      if (auto made = make_store(); !made) ready_error_ = made.error();
      store_made_ = !ready_error_;
    });
    if (ready_error_) return std::unexpected(*ready_error_);
    return vel::ok();
  }
  // Whether ready() has made the store, without making it.
  bool store_made() const { return store_made_; }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->share_locks[data].unlock(); }

  std::shared_ptr<Transfer> find(uint64_t rid, uint64_t document) const { return transfers.find(rid, document); }
  void forget(uint64_t rid) { transfers.erase(rid); }
  // Registered even after the shutdown, so the page's next call on it has an id to fail on.
  uint64_t add(std::shared_ptr<Transfer> t, uint64_t document) {
    return transfers.add(
        [&](uint64_t id, bool closed) {
          if (closed) t->abort = true;
          t->rid = id;
          return std::move(t);
        },
        document);
  }

  // A handle bound to the shared cookie store.
  libcurl::Api::Easy cookie_handle() const {
    libcurl::Api::Easy h = curl->easy();
    if (h) curl->easy_setopt(h.get(), CURLOPT_SHARE, share.get());
    return h;
  }

  // Runs the transfer, hop by hop, to the end of its body.
  void perform(uint64_t rid, const std::shared_ptr<Transfer>& tp);
  // The body has ended: a read that waits gets the end.
  void finish(uint64_t rid, Transfer& t);
  // Ends the transfer: before its head, the send is rejected; after it, the body read is.
  void fail(uint64_t rid, Transfer& t, std::string message);

 private:
  vel::Status make_store() {
    auto lib = libcurl::load();
    if (!lib) return std::unexpected(lib.error());
    curl = *lib;
    share = curl->share();
    if (!share) return vel::fail("could not create the cookie store");
    CURLSH* s = share.get();
    curl->share_setopt(s, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl->share_setopt(s, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl->share_setopt(s, CURLSHOPT_USERDATA, this);
    curl->share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl->share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (jar) {
      const libcurl::Api::Easy h = cookie_handle();
      if (!h) return vel::fail("failed to read the cookie jar: could not create a transfer");
      curl->easy_setopt(h.get(), CURLOPT_COOKIEFILE, jar->c_str());
      curl->easy_setopt(h.get(), CURLOPT_COOKIELIST, "RELOAD");
    }
    return vel::ok();
  }

  std::once_flag ready_once_;
  std::optional<vel::Error> ready_error_;
  std::atomic<bool> store_made_{false};
};

void Client::Impl::fail(uint64_t rid, Transfer& t, std::string message) {
  if (!t.answered) {
    forget(rid);
    t.send_responder.reject(std::move(message));
    return;
  }
  std::optional<webview::Responder> reader;
  {
    std::lock_guard lock(t.mutex);
    t.phase = Transfer::Phase::kFailed;
    t.failure = message;
    if (t.chunks.empty() && t.pending_read) {
      reader = std::move(t.pending_read);
      t.pending_read.reset();
    }
  }
  if (reader) {
    forget(rid);
    reader->reject(std::move(message));
  }
}

namespace {

// Options that stay the same for every hop; the cookie engine is switched on once, since each
// switching-on queues a cookie file name that only a transfer consumes.
void set_transfer_options(const libcurl::Api& curl, CURL* h, CURLSH* share, Transfer& t, char* errors) {
  t.heads.on_head = [&t](const download::ResponseHead& received) { return on_head(t, received); };
  download::set_shared_options(curl, h, t.heads, errors);
  curl.easy_setopt(h, CURLOPT_SHARE, share);
  curl.easy_setopt(h, CURLOPT_COOKIEFILE, "");
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl.easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (t.config.connect_timeout) curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(t.config.connect_timeout->count()));
}

// The request of one hop: URL, headers and method. The answered list must outlive the hop.
libcurl::Api::List set_hop_request(const libcurl::Api& curl, CURL* h, const Transfer& t) {
  libcurl::Api::List header_list = curl.list();
  auto append = [&](const std::string& line) { curl.append(header_list, line.c_str()); };
  for (const auto& [name, value] : t.config.headers) append(value.empty() ? name + ";" : name + ": " + value);
  // libcurl's own additions that a browser would not make.
  if (!has_header(t.config.headers, "expect")) append("Expect:");
  if (t.config.body && !has_header(t.config.headers, "content-type")) append("Content-Type:");

  curl.easy_setopt(h, CURLOPT_URL, t.current_url.c_str());
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  const std::string& method = t.config.method;
  if (method == "HEAD") {
    curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (t.config.body || method == "POST") {
    const std::string& body = t.config.body ? *t.config.body : std::string();
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl.easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else {
    curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  // A hop may change the method (303): the text is set, or cleared, every time.
  const bool named = method != "GET" && method != "HEAD" && method != "POST";
  curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, named ? method.c_str() : nullptr);
  return header_list;
}

// Takes the redirect that the hop just made ended with, as fetch's "follow" would: the next
// hop's URL and, for 303 (and 301/302 after a POST), a GET without the body. The Location is
// read by our URL parser against the URL just fetched, that reading is held to the same test as
// the page's URL, and its serialisation is what the next hop fetches: libcurl never reads a text
// that was not checked (its own reading of "http://a:1\@b:2/" goes to b, where ours and the
// engine's go to a). Fails with the request's failure text.
vel::Status follow_redirect(Transfer& t, uint32_t hop) {
  std::optional<url::Url> next = download::redirect_target(*t.redirect, t.current_url);
  if (!next) return vel::fail(fmt::format("invalid redirect location from {}", t.current_url));
  const std::string target = next->href();
  if (t.config.redirect == RequestConfig::Redirect::kError) return vel::fail(fmt::format("unexpected redirect to {}", target));
  if (hop + 1 > t.config.max_redirections) return vel::fail(fmt::format("too many redirects at {}", target));
  if (auto admitted = t.admit_redirect ? t.admit_redirect(*next) : vel::ok(); !admitted) return admitted;
  const long status = t.redirect->status;
  const std::string& method = t.config.method;
  if ((status == 303 && method != "GET" && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
    t.config.method = "GET";
    t.config.body.reset();
    std::erase_if(t.config.headers, [](const auto& hdr) {
      const std::string name = ascii_lower(hdr.first);
      return name == "content-type" || name == "content-length" || name == "content-encoding" ||
             name == "content-language" || name == "content-location";
    });
  }
  t.current_url = target;
  return vel::ok();
}

}  // namespace

void Client::Impl::perform(uint64_t rid, const std::shared_ptr<Transfer>& tp) {
  Transfer& t = *tp;
  if (auto made = ready(); !made)
    return fail(rid, t, fmt::format("error sending request for url ({}): {}", t.config.url, made.error().message));
  const libcurl::Api::Easy handle = curl->easy();
  if (!handle) return fail(rid, t, "error sending request: could not create a transfer");
  CURL* h = handle.get();
  t.current_url = t.config.url;
  char errors[CURL_ERROR_SIZE];
  set_transfer_options(*curl, h, share.get(), t, errors);

  for (uint32_t hop = 0;; ++hop) {
    errors[0] = '\0';
    const libcurl::Api::List header_list = set_hop_request(*curl, h, t);
    t.redirect.reset();
    const CURLcode code = curl->easy_perform(h);
    if (code != CURLE_OK) {
      std::string detail = errors[0] ? std::string(trim_ws(errors)) : curl->easy_strerror(code);
      if (t.abort) detail = "the request was cancelled";
      return fail(rid, t, fmt::format("error sending request for url ({}): {}", t.current_url, detail));
    }
    if (!t.redirect) break;
    if (auto followed = follow_redirect(t, hop); !followed) return fail(rid, t, followed.error().message);
  }
  if (auto cut = download::cut_short(*curl, h, t.heads, t.config.method != "HEAD"))
    return fail(rid, t, fmt::format("error sending request for url ({}): {}", t.current_url, *cut));
  finish(rid, t);
}

void Client::Impl::finish(uint64_t rid, Transfer& t) {
  std::optional<webview::Responder> reader;
  {
    std::lock_guard lock(t.mutex);
    t.phase = Transfer::Phase::kDone;
    if (t.chunks.empty() && t.pending_read) {
      reader = std::move(t.pending_read);
      t.pending_read.reset();
    }
  }
  if (reader) {
    forget(rid);
    reader->resolve(chunk_json({}, true));
  }
}

// ---------------------------------------------------------------------------------------------

Client::Client() : impl_(std::make_shared<Impl>()) {}

Client::~Client() {
  shutdown();
  // Transfers still running keep the Impl (and with it the share) alive until they end.
}

uint64_t Client::add_request(RequestConfig config, AdmitRedirect admit_redirect, uint64_t document) {
  auto t = std::make_shared<Transfer>();
  t->config = std::move(config);
  t->admit_redirect = std::move(admit_redirect);
  return impl_->add(std::move(t), document);
}

uint64_t Client::add_complete_response(ResponseHead head, std::string body, uint64_t document) {
  auto t = std::make_shared<Transfer>();
  t->head = std::move(head);
  t->phase = Transfer::Phase::kDone;
  if (!body.empty()) {
    t->buffered = body.size();
    t->chunks.push_back(std::move(body));
  }
  return impl_->add(std::move(t), document);
}

void Client::send(uint64_t rid, webview::Responder responder, uint64_t document) {
  auto t = impl_->find(rid, document);
  if (!t) return responder.reject(fmt::format("unknown request id {}", rid));
  std::unique_lock lock(t->mutex);
  if (t->phase == Transfer::Phase::kDone && !t->answered) {  // a complete response: answer at once
    t->answered = true;
    t->phase = Transfer::Phase::kDone;
    auto head = to_json(t->head, rid);
    lock.unlock();
    return responder.resolve(std::move(head));
  }
  if (t->phase != Transfer::Phase::kPrepared) return responder.reject(fmt::format("request {} was already sent", rid));
  t->phase = Transfer::Phase::kSending;
  t->send_responder = std::move(responder);
  lock.unlock();
  runtime::spawn_blocking([impl = impl_, rid, t] { impl->perform(rid, t); });
}

void Client::read_body(uint64_t rid, webview::Responder responder, uint64_t document) {
  auto t = impl_->find(rid, document);
  if (!t) return responder.reject(fmt::format("unknown response id {}", rid));
  std::unique_lock lock(t->mutex);
  using Phase = Transfer::Phase;
  if (t->phase == Phase::kPrepared || (t->phase == Phase::kSending))
    return responder.reject(fmt::format("the response of request {} has not arrived", rid));
  if (t->pending_read) return responder.reject(fmt::format("a read of response {} is already pending", rid));
  if (!t->chunks.empty()) {
    std::string piece = t->take();
    lock.unlock();
    return responder.resolve(chunk_json(piece, false));
  }
  if (t->phase == Phase::kDone || t->phase == Phase::kFailed) {
    const bool failed = t->phase == Phase::kFailed;
    std::string failure = t->failure;
    lock.unlock();
    impl_->forget(rid);
    return failed ? responder.reject(std::move(failure)) : responder.resolve(chunk_json({}, true));
  }
  t->pending_read = std::move(responder);
}

vel::Status Client::load_cookies(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return vel::ok();
  if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd < 0) {
    return vel::fail(fmt::format("failed to read the cookie jar {}: {}", path.string(), vel::os_error_text(errno)));
  } else {
    ::close(fd);
  }
  impl_->jar = path;  // read with the first transfer
  return vel::ok();
}

vel::Status Client::save_cookies(const std::filesystem::path& path) {
  // Without a transfer the store was never made: the jar on disk still holds every cookie.
  if (!impl_->store_made()) return vel::ok();
  const libcurl::Api* curl = impl_->curl;
  const libcurl::Api::Easy h = impl_->cookie_handle();
  if (!h) return vel::fail("failed to write the cookie jar: could not create a transfer");
  curl_slist* items = nullptr;
  curl->easy_getinfo(h.get(), CURLINFO_COOKIELIST, &items);
  const libcurl::Api::List list = curl->list(items);
  std::string text = "# Netscape HTTP Cookie File\n";
  for (curl_slist* item = list.get(); item; item = item->next) text += std::string(item->data) + "\n";

  auto failure = [&](const std::string& what) {
    return vel::fail(fmt::format("failed to write the cookie jar {}: {}", path.string(), what));
  };
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return failure(ec.message());
  // Cookies are credentials: the jar is the user's alone after every save, whatever it was before.
  auto written = vel::write_file_atomic(path, text, 0600, vel::ExistingMode::kReplace);
  if (!written) return failure(written.error().message);
  return vel::ok();
}

namespace {
void abort_all(const std::vector<std::shared_ptr<Transfer>>& transfers) {
  for (auto& t : transfers) {
    std::lock_guard lock(t->mutex);
    t->abort = true;
    t->drained.notify_all();
  }
}
}  // namespace

void Client::end_document(uint64_t document) { abort_all(impl_->transfers.take_document(document)); }

void Client::shutdown() { abort_all(impl_->transfers.close()); }

size_t Client::size() const { return impl_->transfers.size(); }

}  // namespace plugins::http
