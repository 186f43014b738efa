// Test builds only: what the splash page sees, reported to the test dashboard's /report.
(function () {
  'use strict';
  const send = (value) =>
    fetch('https://localhost:47443/report', { method: 'POST', body: JSON.stringify(Object.assign({ page: 'splash' }, value)) })
      .catch(() => {});
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  addEventListener('DOMContentLoaded', async () => {
    // The start-up benchmark's mark: the frame after the first one has been painted.
    requestAnimationFrame(() => requestAnimationFrame(() => send({ painted: performance.timeOrigin + performance.now() })));
    const D = window.__DESKTOP__;
    const calls = {};
    for (const name of ['plugin:app|name', 'plugin:event|listen', 'plugin:window|inner_size', 'plugin:path|join',
                        'plugin:webview|create_webview_window', 'get_staging_mode', 'install_velmot'])
      calls[name] = D ? await settle(D.core.invoke(name, name === 'plugin:event|listen' ? { event: 'x://y', handler: 1 } : {})) : null;
    send({ loaded: true, desktop: typeof D, secret: typeof window.__DESKTOP_WS_SECRET__, calls });
    const error = document.getElementById('load-error');
    const timer = setInterval(() => {
      if (error && getComputedStyle(error).display !== 'none') {
        clearInterval(timer);
        send({ loadError: getComputedStyle(error).display, text: error.innerText });
      }
    }, 200);
  });
})();
