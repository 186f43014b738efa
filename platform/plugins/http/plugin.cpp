#include "platform/plugins/http/commands.h"
#include "platform/plugins/common/page_js.h"
#include "platform/plugins/plugins.h"
#include "platform/runtime/runtime.h"
#include "platform/webview/app_handle.h"
#include "platform/webview/context.h"

namespace plugins {
namespace {

// __DESKTOP__.http.fetch(input, init): the page's fetch, carried out by the native client.
// Bodies cross the bridge as base64; any body that fetch takes (text, bytes, Blob, FormData,
// URLSearchParams) is first turned into bytes by the engine's own Request.
const char* const kHttpPageApi = R"js((function () {
  'use strict';
  const d = window.__DESKTOP__;
  if (!d || d.http) return;
  const invoke = d.core.invoke;

)js";
// ... the base64 helpers (kPageBase64) go here ...
const char* const kHttpPageApiRest = R"js(  function aborted(signal) {
    return signal && signal.aborted ? (signal.reason || new DOMException('The operation was aborted.', 'AbortError')) : null;
  }

  class DesktopResponse {
    constructor(head, requestedUrl) {
      const headers = new Headers();
      for (const [name, value] of head.headers) {
        try { headers.append(name, value); } catch (_) { /* a header the engine's Headers refuses */ }
      }
      Object.defineProperties(this, {
        status: { value: head.status, enumerable: true },
        statusText: { value: head.statusText, enumerable: true },
        ok: { value: head.status >= 200 && head.status < 300, enumerable: true },
        headers: { value: headers, enumerable: true },
        url: { value: head.url, enumerable: true },
        redirected: { value: head.url !== requestedUrl, enumerable: true },
        type: { value: 'basic', enumerable: true },
      });
      this._rid = head.rid;
      this._used = false;
      this._stream = null;
    }
    get bodyUsed() { return this._used; }
    // The body as a stream of Uint8Array pieces, pulled from the native side as it is read.
    get body() {
      if (!this._stream) {
        const rid = this._rid;
        this._used = true;
        this._stream = new ReadableStream({
          async pull(controller) {
            const piece = await invoke('plugin:http|fetch_read_body', { rid });
            if (piece.done) controller.close();
            else controller.enqueue(fromBase64(piece.data));
          },
        });
      }
      return this._stream;
    }
    async arrayBuffer() {
      if (this._used) throw new TypeError('Body has already been consumed.');
      const pieces = [];
      let size = 0;
      const reader = this.body.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        pieces.push(value);
        size += value.length;
      }
      const all = new Uint8Array(size);
      let at = 0;
      for (const p of pieces) { all.set(p, at); at += p.length; }
      return all.buffer;
    }
    async text() { return new TextDecoder().decode(await this.arrayBuffer()); }
    async json() { return JSON.parse(await this.text()); }
    async blob() { return new Blob([await this.arrayBuffer()], { type: this.headers.get('content-type') || '' }); }
  }

  async function fetch(input, init) {
    init = init || {};
    const fail = aborted(init.signal);
    if (fail) throw fail;
    // The engine's Request resolves the URL against the page and normalises method, headers
    // and body exactly as its own fetch would.
    const request = new Request(input, Object.assign({}, init, { signal: undefined }));
    const url = request.url;
    let body = null;
    if (request.method !== 'GET' && request.method !== 'HEAD') {
      const bytes = new Uint8Array(await request.arrayBuffer());
      if (bytes.length > 0 || (init.body !== undefined && init.body !== null)) body = toBase64(bytes);
    }
    const clientConfig = {
      method: request.method,
      url,
      headers: Array.from(request.headers),
      body,
      redirect: request.redirect,
    };
    if (init.maxRedirections !== undefined) clientConfig.maxRedirections = init.maxRedirections;
    if (init.connectTimeout !== undefined) clientConfig.connectTimeout = init.connectTimeout;
    const rid = await invoke('plugin:http|fetch', { clientConfig });
    const head = await invoke('plugin:http|fetch_send', { rid });
    return new DesktopResponse(head, url);
  }

  Object.defineProperty(d, 'http', {
    value: Object.freeze({ fetch }),
    writable: false, enumerable: true, configurable: false,
  });
})();
)js";

std::optional<std::filesystem::path> jar_path(const webview::AppHandle& app) {
  auto dir = app.app_cache_dir();
  if (!dir) {
    runtime::write_line(runtime::Stream::err, "cookie jar: " + dir.error().message);
    return std::nullopt;
  }
  return *dir / "cookies.txt";
}

}  // namespace

webview::Plugin http_plugin() {
  auto client = std::make_shared<http::Client>();
  auto commands = std::make_shared<http::Commands>(client);
  webview::Plugin plugin;
  plugin.name = "http";
  plugin.page_api_script = std::string(kHttpPageApi) + kPageBase64 + kHttpPageApiRest;
  plugin.commands = [commands](webview::Invoke& call) { return commands->handle(call, call.app.context().authority); };
  plugin.on_start = [client](webview::AppHandle app) {
    if (auto path = jar_path(app))
      if (auto loaded = client->load_cookies(*path); !loaded)
        runtime::write_line(runtime::Stream::err, loaded.error().message);
  };
  plugin.on_document_end = [client](webview::AppHandle, uint64_t document) { client->end_document(document); };
  plugin.on_exit = [client](webview::AppHandle app) {
    client->shutdown();
    if (auto path = jar_path(app))
      if (auto saved = client->save_cookies(*path); !saved)
        runtime::write_line(runtime::Stream::err, saved.error().message);
  };
  return plugin;
}

}  // namespace plugins
