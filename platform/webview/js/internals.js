// The framework's own start-up script: the transport of the command bridge and the page side
// of page events. Runs first in every top-level document; the page API builds on it.
(function () {
  'use strict';
  if (window.__DESKTOP_INTERNALS__) return;
  const metadata = Object.freeze(__METADATA__);
  const callbacks = new Map();
  let mock = null;

  function transformCallback(callback, once) {
    let id;
    do {
      id = crypto.getRandomValues(new Uint32Array(1))[0];
    } while (id === 0 || callbacks.has(id));
    callbacks.set(id, { callback, once: !!once });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  // A call: POST ipc://localhost/<command>; a 200 answer resolves with its JSON value, a 4xx
  // answer rejects with its JSON value.
  async function invoke(cmd, args = {}, options = {}) {
    if (typeof cmd !== 'string' || cmd.length === 0) throw 'invoke needs a command name';
    if (mock) return mock(cmd, args, options);
    const raw = isBytes(args);
    const headers = Object.assign({}, options && options.headers, {
      'Content-Type': raw ? 'application/octet-stream' : 'application/json',
      'X-Desktop-Ipc': '1',
    });
    let response;
    try {
      response = await fetch('ipc://localhost/' + encodeURIComponent(cmd), {
        method: 'POST',
        body: raw ? args : JSON.stringify(args === undefined ? {} : args),
        headers,
      });
    } catch (error) {
      throw 'the command bridge is unreachable: ' + error;
    }
    const type = response.headers.get('Content-Type') || '';
    const value = type.startsWith('application/json') ? await response.json() : await response.text();
    if (response.ok) return value;
    throw value;
  }

  // Native code delivers each page event to the handlers it admitted for this document.
  function deliver(event, ids, payload) {
    for (const id of ids) {
      const entry = callbacks.get(id);
      if (!entry) continue;
      if (entry.once) callbacks.delete(id);
      try {
        entry.callback({ event, id, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, '__DESKTOP_INTERNALS__', {
    value: Object.freeze({
      metadata,
      invoke,
      transformCallback,
      unregisterCallback,
      deliver,
      setMock(handler) {
        mock = typeof handler === 'function' ? handler : null;
      },
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
