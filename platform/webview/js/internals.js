// The framework's own start-up script: the transport of the command bridge and the page side
// of page events. Runs first in every top-level document; the page API builds on it.
(function () {
  'use strict';
  if (window.__DESKTOP_INTERNALS__) return;
  // Private copies of every built-in used below, taken before any page script runs: whatever a
  // page later does to Map.prototype, JSON, Function.prototype.call and the like changes
  // nothing here. `uncurry(f)(self, ...args)` calls f with `self` through a bound call, which
  // looks nothing up at call time.
  const uncurry = Function.prototype.bind.call(Function.prototype.bind, Function.prototype.call);
  const mapGet = uncurry(Map.prototype.get);
  const mapSet = uncurry(Map.prototype.set);
  const mapHas = uncurry(Map.prototype.has);
  const mapDelete = uncurry(Map.prototype.delete);
  const getRandomValues = uncurry(Crypto.prototype.getRandomValues);
  const headersGet = uncurry(Headers.prototype.get);
  const responseJson = uncurry(Response.prototype.json);
  const responseText = uncurry(Response.prototype.text);
  const startsWith = uncurry(String.prototype.startsWith);
  const consoleError = uncurry(console.error);
  const { parse: jsonParse, stringify: jsonStringify } = JSON;
  const { assign, defineProperty, freeze } = Object;
  const isView = ArrayBuffer.isView;
  const ArrayBufferType = ArrayBuffer;
  const Uint32ArrayType = Uint32Array;
  const MapType = Map;
  const fetchCall = uncurry(window.fetch);
  const encode = encodeURIComponent;
  const cryptoOf = window.crypto;
  const consoleOf = console;
  const windowOf = window;

  const metadata = freeze(__METADATA__);
  const callbacks = new MapType();
  let mock = null;

  function transformCallback(callback, once) {
    let id;
    do {
      id = getRandomValues(cryptoOf, new Uint32ArrayType(1))[0];
    } while (id === 0 || mapHas(callbacks, id));
    mapSet(callbacks, id, { callback, once: !!once });
    return id;
  }

  function unregisterCallback(id) {
    mapDelete(callbacks, id);
  }

  function isBytes(value) {
    return value instanceof ArrayBufferType || isView(value);
  }

  // A call: POST ipc://localhost/<command>; a 200 answer resolves with its JSON value, a 4xx
  // answer rejects with its JSON value.
  async function invoke(cmd, args = {}, options = {}) {
    if (typeof cmd !== 'string' || cmd.length === 0) throw 'invoke needs a command name';
    if (mock) return mock(cmd, args, options);
    const raw = isBytes(args);
    const headers = assign({}, options && options.headers, {
      'Content-Type': raw ? 'application/octet-stream' : 'application/json',
      'X-Desktop-Ipc': '1',
    });
    let response;
    try {
      response = await fetchCall(windowOf, 'ipc://localhost/' + encode(cmd), {
        method: 'POST',
        body: raw ? args : jsonStringify(args === undefined ? {} : args),
        headers,
      });
    } catch (error) {
      throw 'the command bridge is unreachable: ' + error;
    }
    const type = headersGet(response.headers, 'Content-Type') || '';
    const value = startsWith(type, 'application/json') ? await responseJson(response) : await responseText(response);
    if (response.ok) return value;
    throw value;
  }

  // Native code delivers each page event to the handlers it admitted for this document.
  function deliver(event, ids, payload) {
    for (let i = 0; i < ids.length; i++) {
      const id = ids[i];
      const entry = mapGet(callbacks, id);
      if (!entry) continue;
      if (entry.once) mapDelete(callbacks, id);
      try {
        entry.callback({ event, id, payload });
      } catch (error) {
        consoleError(consoleOf, error);
      }
    }
  }

  // The native side's form: ids and payload as JSON texts.
  function deliverText(event, idsText, payloadText) {
    deliver(event, jsonParse(idsText), jsonParse(payloadText));
  }

  defineProperty(window, '__DESKTOP_INTERNALS__', {
    value: freeze({
      metadata,
      invoke,
      transformCallback,
      unregisterCallback,
      deliver,
      deliverText,
      setMock(handler) {
        mock = typeof handler === 'function' ? handler : null;
      },
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
