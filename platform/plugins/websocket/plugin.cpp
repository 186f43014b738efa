#include <atomic>

#include "platform/json/json.h"
#include "platform/plugins/common/page_js.h"
#include "platform/plugins/plugins.h"
#include "platform/plugins/websocket/commands.h"
#include "platform/webview/app_handle.h"

namespace plugins {
namespace {

// __DESKTOP__.websocket.connect(url, {headers, protocols}) -> {id, send, addListener, disconnect}.
// The native side hands each event, numbered per connection, to a page callback; the numbers
// put them back in order should two ever arrive out of turn, and events that come before the
// page has added a listener wait for the first one.
const char* const kWebsocketPageApi = R"js((function () {
  'use strict';
  const d = window.__DESKTOP__;
  const internals = window.__DESKTOP_INTERNALS__;
  if (!d || !internals || d.websocket) return;
  const invoke = d.core.invoke;

)js";
// ... the base64 helpers (kPageBase64) go here ...
const char* const kWebsocketPageApiRest = R"js(  function asBytes(data) {
    if (data instanceof ArrayBuffer) return new Uint8Array(data);
    if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    if (Array.isArray(data)) return Uint8Array.from(data);
    if (typeof data === 'string') return new TextEncoder().encode(data);
    return new Uint8Array(0);
  }
  // Page message -> wire message.
  function outgoing(message) {
    if (typeof message === 'string') return { type: 'Text', data: message };
    if (message instanceof ArrayBuffer || ArrayBuffer.isView(message) || Array.isArray(message))
      return { type: 'Binary', data: toBase64(asBytes(message)) };
    if (message && typeof message === 'object' && typeof message.type === 'string') {
      if (message.type === 'Text') return { type: 'Text', data: String(message.data) };
      if (message.type === 'Close') return { type: 'Close', data: message.data == null ? null : message.data };
      return { type: message.type, data: toBase64(asBytes(message.data)) };
    }
    throw new TypeError('a message is a string, bytes, or {type, data}');
  }
  // Wire event -> page message: Text data is a string, Binary/Ping/Pong data a Uint8Array,
  // Close data {code, reason}.
  function incoming(event) {
    if (event.type === 'Text' || event.type === 'Close') return event;
    return { type: event.type, data: fromBase64(event.data) };
  }

  class WebSocketConnection {
    constructor(id, state) {
      this.id = id;
      this._state = state;
    }
    addListener(listener) {
      const state = this._state;
      state.listeners.add(listener);
      const waiting = state.backlog.splice(0);
      for (const m of waiting) state.dispatch(m);
      return () => state.listeners.delete(listener);
    }
    send(message) {
      return invoke('plugin:websocket|send', { id: this.id, message: outgoing(message) });
    }
    disconnect(code, reason) {
      const data = code === undefined ? null : { code, reason: reason || '' };
      return this.send({ type: 'Close', data });
    }
  }

  async function connect(url, options) {
    options = options || {};
    const state = { listeners: new Set(), backlog: [], next: 0, early: new Map() };
    state.dispatch = (message) => {
      if (state.listeners.size === 0) { state.backlog.push(message); return; }
      for (const listener of Array.from(state.listeners)) {
        try { listener(message); } catch (error) { console.error(error); }
      }
    };
    const callback = internals.transformCallback((e) => {
      state.early.set(e.payload.seq, e.payload.event);
      while (state.early.has(state.next)) {
        const event = state.early.get(state.next);
        state.early.delete(state.next);
        state.next++;
        state.dispatch(incoming(event));
        if (event.type === 'Close') {
          internals.unregisterCallback(callback);
        }
      }
    });
    const headers = options.headers ? Array.from(new Headers(options.headers)) : undefined;
    const protocols = options.protocols === undefined ? undefined
      : (Array.isArray(options.protocols) ? options.protocols : [options.protocols]);
    let id;
    try {
      id = await invoke('plugin:websocket|connect', { url: String(url), onMessage: callback, headers, protocols });
    } catch (error) {
      internals.unregisterCallback(callback);
      throw error;
    }
    // The connection ends with this document: the native side closes it (1001) when the
    // window commits its next load.
    return new WebSocketConnection(id, state);
  }

  Object.defineProperty(d, 'websocket', {
    value: Object.freeze({ connect }),
    writable: false, enumerable: true, configurable: false,
  });
})();
)js";

// Events reach the document that connected, its callback by id, and nothing once it has gone.
websocket::Sink page_sink(const webview::Invoke& call, uint64_t callback_id) {
  auto seq = std::make_shared<std::atomic<uint64_t>>(0);
  return [app = call.app, document = call.document, callback_id, seq](nlohmann::json event) {
    const nlohmann::json payload = {{"seq", seq->fetch_add(1)}, {"event", std::move(event)}};
    app.deliver_to_document(document, "websocket://message", callback_id, payload);
  };
}

}  // namespace

webview::Plugin websocket_plugin() {
  auto client = std::make_shared<websocket::Client>();
  auto commands = std::make_shared<websocket::Commands>(client, page_sink);
  webview::Plugin plugin;
  plugin.name = "websocket";
  plugin.page_api_script = std::string(kWebsocketPageApi) + kPageBase64 + kWebsocketPageApiRest;
  plugin.commands = [commands](webview::Invoke& call) { return commands->handle(call); };
  plugin.on_exit = [client](webview::AppHandle) { client->shutdown(); };
  plugin.on_document_end = [client](webview::AppHandle, uint64_t document) { client->end_document(document); };
  return plugin;
}

}  // namespace plugins
