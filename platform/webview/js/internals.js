// The framework's own start-up script: the transport of the command bridge and the page side
// of page events. Runs first in every top-level document, in one scope with the page API, which
// takes `internals` from here and never looks the name up on the window: by the time a page
// script runs, that lookup may answer an element, a frame or a getter of the page's.
const internals = (function () {
  'use strict';
  // Whether it is installed is asked of the window's own property alone: a lookup would also
  // find an element of that id (<html id=...> exists before this script runs) or a page's getter.
  const name = '__DESKTOP_INTERNALS__';
  if (Object.prototype.hasOwnProperty.call(window, name)) return null;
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
  const addListener = uncurry(EventTarget.prototype.addEventListener);
  const removeListener = uncurry(EventTarget.prototype.removeEventListener);
  const dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  const detailOf = uncurry(Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get);
  const toHex = uncurry(Number.prototype.toString);
  const padStart = uncurry(String.prototype.padStart);
  const CustomEventType = CustomEvent;
  const documentOf = document;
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

  // This document's own secret: every call carries it, and the native side sends it with each
  // delivery for this document. The deliveries are checked in a script world of the framework's
  // own (delivery_world.js), which no page script reaches; the secret goes there now, before any
  // page script runs, whichever of the two start-up scripts the engine runs first.
  const words = getRandomValues(cryptoOf, new Uint32ArrayType(4));
  let secret = '';
  for (let i = 0; i < words.length; i++) secret += padStart(toHex(words[i], 16), 8, '0');
  const handOver = () => dispatch(documentOf, new CustomEventType('__desktop_secret__', { detail: secret, cancelable: true }));
  if (handOver()) {
    const asked = () => {
      removeListener(documentOf, '__desktop_ask__', asked);
      handOver();
    };
    addListener(documentOf, '__desktop_ask__', asked);
  }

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
    // Defined, not assigned: a setter a page put on Object.prototype never sees the secret.
    const headers = assign({}, options && options.headers);
    const own = (value) => ({ __proto__: null, value, enumerable: true, writable: true, configurable: true });
    defineProperty(headers, 'Content-Type', own(raw ? 'application/octet-stream' : 'application/json'));
    defineProperty(headers, 'X-Desktop-Ipc', own(secret));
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

  // A delivery that the script world has found to be this document's.
  addListener(documentOf, '__desktop_delivery__', (e) => {
    const text = detailOf(e);
    if (typeof text !== 'string') return;
    let message;
    try {
      message = jsonParse(text);
    } catch (error) {
      return;
    }
    deliver(message[0], message[1], message[2]);
  });

  const object = freeze({
    metadata,
    invoke,
    transformCallback,
    unregisterCallback,
    deliver,
    setMock(handler) {
      mock = typeof handler === 'function' ? handler : null;
    },
  });
  defineProperty(window, name, { value: object, writable: false, configurable: false, enumerable: false });
  return object;
})();
