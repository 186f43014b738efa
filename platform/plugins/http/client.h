#pragma once
// The page's HTTP client: a registry of requests that the page prepares (`fetch`), sends
// (`fetch_send`) and whose bodies it reads in chunks (`fetch_read_body`).
//
// Transfers run on the blocking pool with libcurl, never on the UI thread. `send` answers as
// soon as the final response's head has arrived; the body keeps streaming into a bounded
// buffer that `read_body` drains, so a large body never sits in memory whole. All requests
// share one cookie store, which can be loaded from and saved to a Netscape cookie file.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/error.h"
#include "platform/plugins/common/headers.h"
#include "platform/url/url.h"
#include "platform/webview/command.h"

namespace plugins::http {

using plugins::HeaderList;

struct RequestConfig {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
  enum class Redirect { kFollow, kError, kManual };
  Redirect redirect = Redirect::kFollow;
  uint32_t max_redirections = 20;
  std::optional<std::chrono::milliseconds> connect_timeout;
};

// Reads the page's `clientConfig` argument:
//   {"url": text, "method"?: text, "headers"?: [[name, value], ...], "body"?: base64 text,
//    "redirect"?: "follow" | "error" | "manual", "maxRedirections"?: n, "connectTimeout"?: ms}
// Method and header names must be HTTP tokens and header values must hold no CR, LF or NUL,
// so that nothing the page passes can add lines to the request head.
vel::Result<RequestConfig> read_client_config(const nlohmann::json& client_config);

// The head of a response, as `fetch_send` answers it:
// {"status", "statusText", "headers": [[name, value], ...], "url", "rid"}.
struct ResponseHead {
  long status = 0;
  std::string status_text;
  HeaderList headers;
  std::string url;
};
nlohmann::json to_json(const ResponseHead& head, uint64_t rid);

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Decides whether a redirect may be followed to `next`, the response's Location as the URL
  // parser reads it against the URL fetched (the same test the first URL passed); an error's text
  // fails the request. An admitted hop fetches `next.href()` without its fragment.
  using AdmitRedirect = std::function<vel::Status(const url::Url& next)>;

  // Registers an admitted network request; answers its id. A request belongs to `document`
  // (webview::Invoke::document): only that document may send it or read its body.
  uint64_t add_request(RequestConfig config, AdmitRedirect admit_redirect, uint64_t document = 0);
  // Registers a response that is already complete (a decoded data URL); answers its id.
  uint64_t add_complete_response(ResponseHead head, std::string body, uint64_t document = 0);

  // Performs request `rid` and answers its head (to_json) once the final response's head has
  // arrived, or rejects with the failure's text. A request is sent once.
  void send(uint64_t rid, webview::Responder responder, uint64_t document = 0);
  // Answers the next piece of the body: {"data": base64 text, "done": false}, and at the end
  // {"data": "", "done": true}, after which the id is forgotten. Waits (without holding a
  // thread) while the transfer has nothing new. A transfer that fails after its head rejects
  // the read with the failure's text.
  void read_body(uint64_t rid, webview::Responder responder, uint64_t document = 0);

  // The cookie store. Loading a missing file is not an error; the file is read into the store
  // with the first transfer. Saving writes a fresh file next to `path` with owner-only access
  // and renames it over `path`, so a crash never leaves a half-written jar; without a transfer
  // since the start it leaves the file as it is.
  vel::Status load_cookies(const std::filesystem::path& path);
  vel::Status save_cookies(const std::filesystem::path& path);

  // Aborts the document's transfers (its page has gone) and forgets their ids.
  void end_document(uint64_t document);
  // Aborts every transfer in flight and refuses new ones (at application exit).
  void shutdown();

  // How many requests are registered (sent or not, body not read to its end).
  size_t size() const;

  // The largest piece `read_body` answers, and how much of a body may be buffered before the
  // transfer waits for the page to read.
  static constexpr size_t kReadChunk = 256 * 1024;
  static constexpr size_t kBufferLimit = 4 * 1024 * 1024;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace plugins::http
