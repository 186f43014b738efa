"""The start-up road in the real application: page globals, the bridge from the dashboard and
from the splash page, a native event, the hand-over after every finished load, the token kept
from other origins, and the page reaching the local server with the token."""
import json
import re
import sys
import unittest
import socket

sys.path.insert(0, __import__('os').path.dirname(__file__))
from velmot_e2e import App, Dashboard, PROD, wait_for

OTHER_PORT, DEV_PORT = 47450, 3000

DASHBOARD = """
<script>
const early = {isDesktop: window.__IS_DESKTOP__, secret: window.__DESKTOP_WS_SECRET__, url: window.__DESKTOP_WS_URL__,
               keys: Object.keys(window).filter((k) => k.startsWith('__IS_DESKTOP') || k.startsWith('__DESKTOP_WS'))};
const first = !sessionStorage.getItem('seen');
sessionStorage.setItem('seen', '1');
(async () => {
  const D = window.__DESKTOP__;
  const inv = (name, args) => settle(D.core.invoke(name, args));
  if (!first) { await report({phase: 'reloaded'}); return; }
  const calls = {};
  for (const name of ['plugin:app|name', 'plugin:app|version', 'plugin:app|identifier', 'plugin:app|framework_version',
                      'plugin:app|Name', 'no_such_command', 'plugin:http|fetch_cancel', 'get_staging_mode'])
    calls[name] = await inv(name, {});
  const modules = Object.keys(D).sort();
  await report({phase: 'dashboard', early, calls, modules, visibility: document.visibilityState});
  // A native event: the OAuth listener emits the callback URL it receives.
  let resolveEvent;
  const got = new Promise((r) => { resolveEvent = r; });
  await D.event.listen('oauth://url', (e) => resolveEvent(e.payload));
  const port = await D.core.invoke('plugin:oauth|start', {});
  await report({phase: 'oauth', port});
  await report({phase: 'event', payload: await got});
})().catch((e) => report({phase: 'error', error: String(e)}));
</script>
<iframe src="/frame"></iframe>
"""

FRAME = "<script>report({phase: 'frame', secret: typeof window.__DESKTOP_WS_SECRET__, desktop: typeof window.__DESKTOP__})</script>"

FOREIGN = """<script>
(async () => {
  const D = window.__DESKTOP__;
  await report({phase: 'foreign', secret: typeof window.__DESKTOP_WS_SECRET__, isDesktop: typeof window.__IS_DESKTOP__,
                call: await settle(D.core.invoke('plugin:app|name'))});
})();
</script>"""

DEV = """<script>
(async () => {
  const ws = new WebSocket(window.__DESKTOP_WS_URL__ + '/ws', [window.__DESKTOP_WS_SECRET__]);
  const first = await new Promise((resolve) => {
    ws.onmessage = (e) => resolve(JSON.parse(e.data));
    ws.onerror = () => resolve({error: 'socket failed'});
  });
  await report({phase: 'dev', first});
  // The local server's "terminate" ends the application.
  ws.send(JSON.stringify({key: 'terminate'}));
})();
</script>"""


class StartupRoad(unittest.TestCase):
    def test_startup_road(self):
        with Dashboard() as dash:
            other = dash.extra_http(OTHER_PORT, 'other')
            dev = dash.extra_http(DEV_PORT, 'dev')
            dash.page('/', DASHBOARD)
            dash.page('/frame', FRAME)
            dash.page('/', FOREIGN, server='other')
            dash.page('/', DEV, server='dev')
            # The dashboard is held back until the splash page has reported: its first
            # finished load closes the splash window.
            dash.stall('/')
            with App() as app:
                splash = dash.wait_report(lambda r: r.get('page') == 'splash' and r.get('loaded'))
                dash.release()
                r = dash.wait_report(lambda r: r.get('phase') == 'dashboard')
                early = r['early']
                self.assertIs(early['isDesktop'], True)
                self.assertRegex(early['secret'], r'^[A-Za-z0-9]{32}$')
                self.assertRegex(early['url'], r'^ws://localhost:5105[0-4]$')
                self.assertEqual(early['keys'], ['__IS_DESKTOP__', '__DESKTOP_WS_SECRET__', '__DESKTOP_WS_URL__'])
                out = wait_for(lambda: 'Velmot server listening on localhost:' in app.stdout and app.stdout,
                               what='the server line')
                self.assertIn('Velmot server listening on localhost:%s' % early['url'][-5:], out)
                # The framework's modules and the plug-ins' objects.
                self.assertEqual(r['modules'], sorted(['app', 'core', 'dpi', 'event', 'image', 'menu', 'mocks', 'path',
                                                       'tray', 'webview', 'webviewWindow', 'window',
                                                       'http', 'opener', 'process', 'updater', 'websocket']))
                calls = r['calls']
                self.assertEqual(calls['plugin:app|name'], {'ok': 'VelmotApp'})
                self.assertEqual(calls['plugin:app|version'], {'ok': '0.7.0'})
                self.assertEqual(calls['plugin:app|identifier'], {'ok': 'com.dranvik.velmot-desktop'})
                self.assertIn('ok', calls['plugin:app|framework_version'])
                self.assertEqual(calls['get_staging_mode'], {'ok': False})
                for refused in ['plugin:app|Name', 'plugin:http|fetch_cancel']:
                    self.assertEqual(calls[refused], {'err': 'Command %s not allowed by ACL' % refused})
                # A bare name is the application table's: admitted from the dashboard, unknown there.
                self.assertEqual(calls['no_such_command'], {'err': 'Command no_such_command not found'})

                # Frames inside the dashboard get neither the token nor the page API.
                frame = dash.wait_report(lambda r: r.get('phase') == 'frame')
                self.assertEqual((frame['secret'], frame['desktop']), ('undefined', 'undefined'))

                # The splash page is our own content in the window `splashscreen`: nothing granted.
                self.assertEqual(splash['desktop'], 'object')
                self.assertEqual(splash['secret'], 'undefined')
                for name, answer in splash['calls'].items():
                    self.assertEqual(answer, {'err': 'Command %s not allowed by ACL' % name})

                # Hand-over: main shown and focused, splash closed.
                main = app.main_window()
                app.wait_focused(main)

                # A native event reaches the page's listener.
                port = dash.wait_report(lambda r: r.get('phase') == 'oauth')['port']
                # What the listener's callback page does in the browser: hand over the full URL.
                callback = 'http://127.0.0.1:%d/callback?code=abc' % port
                with socket.create_connection(('127.0.0.1', port), timeout=60) as s:
                    s.sendall(('GET /cb HTTP/1.1\r\nHost: 127.0.0.1\r\nFull-Url: %s\r\n\r\n' % callback).encode())
                    s.recv(4096)
                event = dash.wait_report(lambda r: r.get('phase') == 'event')
                self.assertEqual(event['payload'], callback)

                # Every finished load shows the main window again.
                app.unmap(main)
                wait_for(lambda: not app.windows(), what=lambda: 'main unmapped (%s)' % app.window_state())
                dash.control('reload')
                dash.wait_report(lambda r: r.get('phase') == 'reloaded')
                wait_for(lambda: [w for w, _ in app.windows()] == [main],
                         what=lambda: 'main %s shown again (%s)' % (main, app.window_state()))

                # Another origin in the main window: no token, no grants.
                dash.control('go %s/' % other)
                foreign = dash.wait_report(lambda r: r.get('phase') == 'foreign')
                self.assertEqual((foreign['secret'], foreign['isDesktop']), ('undefined', 'undefined'))
                self.assertEqual(foreign['call'], {'err': 'Command plugin:app|name not allowed by ACL'})

                # The development origin gets the token and reaches the local server with it.
                dash.control('go %s/' % dev, server='other')
                first = dash.wait_report(lambda r: r.get('phase') == 'dev')['first']
                self.assertEqual(first.get('key'), 'opened', first)
                self.assertIn('clientId', first.get('data', {}))
                self.assertEqual(app.wait(60), 0)


if __name__ == '__main__':
    unittest.main()
