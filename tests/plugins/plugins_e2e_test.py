"""The page plug-ins in the real application: an HTTPS dashboard that reaches the local command
server only through them, the scopes they are held to, the URL opener's launch, and exit and
restart of the process."""
import http.server
import json
import os
import shutil
import socket
import socketserver
import stat
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get('VELMOT_SOURCE_DIR', ''), 'tests', 'e2e'))
from velmot_e2e import App, Dashboard, wait_for

SOURCE_DIR = os.environ.get('VELMOT_SOURCE_DIR', os.path.join(os.path.dirname(__file__), '..', '..'))
# A loopback server on one of the candidate ports: the application then picks one of the other
# four, and the page's HTTP client may reach this one too (every candidate is in its scope).
CANDIDATES = (51054, 51053, 51052, 51051, 51050)
BIG = 3 * 1024 * 1024 + 5

PROTOCOL = r"""
<script>
(async () => {
  const D = window.__DESKTOP__;
  const token = window.__DESKTOP_WS_SECRET__, wsUrl = window.__DESKTOP_WS_URL__;
  const base = wsUrl.replace('ws://', 'http://');
  const out = {phase: 'protocol'};

  const names = ['http', 'opener', 'process', 'websocket'];
  out.attached = names.map((n) => typeof D[n]);
  D.http = null;
  out.readOnly = names.every((n) => !Object.getOwnPropertyDescriptor(D, n).writable) && typeof D.http.fetch === 'function';

  // A queue of one connection's messages that a test can wait on.
  function inbox(connection) {
    const seen = [];
    let wake = () => {};
    connection.addListener((m) => { seen.push(m); wake(); });
    return {
      seen,
      async until(pred) {
        for (;;) {
          const m = seen.find(pred);
          if (m) return m;
          await new Promise((r) => { wake = r; });
        }
      },
    };
  }

  const main = await D.websocket.connect(wsUrl + '/ws', {protocols: [token]});
  const mainBox = inbox(main);
  const opened = JSON.parse((await mainBox.until((m) => m.type === 'Text' && m.data.includes('"opened"'))).data);
  out.opened = opened.key;

  const created = await D.http.fetch(base + '/session', {
    method: 'POST', headers: {authorization: token, 'content-type': 'application/json'},
    body: JSON.stringify({clientId: opened.data.clientId}),
  });
  out.sessionStatus = created.status;
  const sessionId = (await created.json()).sessionId;

  const session = await D.websocket.connect(wsUrl + '/ws/session/' + sessionId, {protocols: [token]});
  const sessionBox = inbox(session);
  const started = await D.http.fetch(base + '/test/' + sessionId + '/start', {
    method: 'POST', headers: {authorization: token, 'content-type': 'application/json'}, body: '{}',
  });
  out.startStatus = started.status;

  out.close = (await sessionBox.until((m) => m.type === 'Close')).data;
  const decoder = new TextDecoder();
  out.output = sessionBox.seen.filter((m) => m.type === 'Binary').map((m) => decoder.decode(m.data, {stream: true})).join('');
  out.exitText = sessionBox.seen.filter((m) => m.type === 'Text').map((m) => m.data);
  out.kinds = sessionBox.seen.map((m) => m.type);
  const finish = await mainBox.until((m) => m.type === 'Text' && m.data.includes('"finish:'));
  out.finish = JSON.parse(finish.data);
  out.sessionId = sessionId;

  // The scope: the local server and nothing else.
  const refusal = async (url) => (await settle(D.http.fetch(url))).err;
  out.refusals = {};
  for (const url of ['http://127.0.0.1:51050/session', 'http://[::1]:51051/', 'http://localhost:8080/',
                     'https://localhost:51050/', wsUrl + '/ws', location.origin + '/'])
    out.refusals[url] = await refusal(url);
  out.wrongToken = (await D.http.fetch(base + '/session', {method: 'POST', headers: {authorization: 'nope'}, body: '{}'})).status;

  // A data URL is answered on the spot; a large one comes back in many pieces.
  const small = await D.http.fetch('data:text/plain;charset=utf-8,h%C3%A9llo');
  out.dataUrl = {status: small.status, type: small.headers.get('content-type'), text: await small.text()};
  const big = await D.http.fetch('%SIDE%/big');
  const bytes = new Uint8Array(await big.arrayBuffer());
  let sum = 0;
  for (let i = 0; i < bytes.length; i++) sum = (sum + bytes[i] * (i % 7 + 1)) % 1000000007;
  out.big = {status: big.status, length: bytes.length, sum, cookie: big.headers.get('set-cookie') !== null};

  // The page's own networking to the local server is blocked as mixed content.
  out.ownFetch = await settle(fetch(base + '/session', {method: 'POST'}).then((r) => r.status));
  out.ownSocket = await new Promise((resolve) => {
    try {
      const ws = new WebSocket(wsUrl + '/ws', [token]);
      ws.onopen = () => resolve('open');
      ws.onerror = () => resolve('error');
      setTimeout(() => resolve('no event'), 3000);
    } catch (e) {
      resolve('thrown: ' + e.name);
    }
  });

  out.opened1 = await settle(D.opener.openUrl('https://example.com/a b?x=1'));
  out.opened2 = await settle(D.opener.openUrl('mailto:someone@example.com'));
  out.openRefused = await settle(D.opener.openUrl('file:///etc/passwd'));
  out.openWith = await settle(D.opener.openUrl('https://example.com/', 'firefox'));
  await report(out);
  await main.disconnect();
  await D.process.exit(3);
})().catch((e) => report({phase: 'error', error: String(e && e.stack || e)}));
</script>
"""

RESTART = r"""
<script>
(async () => {
  const first = !localStorage.getItem('relaunched');
  await report({phase: 'loaded', token: window.__DESKTOP_WS_SECRET__, first});
  if (first) {
    localStorage.setItem('relaunched', '1');
    await window.__DESKTOP__.process.relaunch();
  }
})();
</script>
"""


def checksum(data):
    s = 0
    for i, b in enumerate(data):
        s = (s + b * (i % 7 + 1)) % 1000000007
    return s


BIG_BODY = bytes((i * 31 + 7) % 256 for i in range(BIG))


class SideHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header('Content-Type', 'application/octet-stream')
        self.send_header('Content-Length', str(len(BIG_BODY)))
        self.send_header('Set-Cookie', 'flavour=oat; Path=/; Max-Age=3600')
        self.end_headers()
        self.wfile.write(BIG_BODY)


class V6Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True


class V4Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def side_servers():
    """Both loopback addresses of one candidate port (so that "localhost" reaches it whichever
    address comes first). Another test tree's application may hold a port for a while."""
    deadline = time.monotonic() + 120
    while True:
        for port in CANDIDATES:
            servers = []
            try:
                servers.append(V4Server(('127.0.0.1', port), SideHandler))
                servers.append(V6Server(('::1', port), SideHandler))
            except OSError:
                for s in servers:
                    s.server_close()
                continue
            for s in servers:
                threading.Thread(target=s.serve_forever, daemon=True).start()
            return port, servers
        if time.monotonic() > deadline:
            raise AssertionError('no candidate port is free for the side server')
        time.sleep(0.5)


def fake_programs(root):
    """A bin folder with the fake velmot tool and a fake default handler that logs its arguments."""
    bin_dir = os.path.join(root, 'bin')
    os.makedirs(bin_dir)
    shutil.copy(os.path.join(SOURCE_DIR, 'tests', 'fixtures', 'velmot'), os.path.join(bin_dir, 'velmot'))
    log = os.path.join(root, 'opened.log')
    handler = os.path.join(bin_dir, 'xdg-open')
    with open(handler, 'w') as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> '%s'\n" % log)
    for p in (handler, os.path.join(bin_dir, 'velmot')):
        os.chmod(p, os.stat(p).st_mode | stat.S_IXUSR)
    return bin_dir, log


class PluginsEndToEnd(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='velmot-plugins-e2e-')
        self.bin_dir, self.log = fake_programs(self.tmp)
        self.env = {'PATH': self.bin_dir + ':' + os.environ.get('PATH', '/usr/bin:/bin')}

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_dashboard_drives_the_local_protocol_through_the_plugins(self):
        side_port, servers = side_servers()
        try:
            with Dashboard() as dash:
                dash.page('/', PROTOCOL.replace('%SIDE%', 'http://localhost:%d' % side_port))
                with App(env=self.env) as app:
                    r = dash.wait_report(lambda r: r.get('phase') in ('protocol', 'error'), timeout=90)
                    self.assertEqual(r.get('phase'), 'protocol', r)
                    self.assertEqual(app.wait(60), 3, app.stderr)  # process.exit(3)
                    jar = os.path.join(app.home, '.cache', 'com.dranvik.velmot-desktop', 'cookies.txt')
                    with open(jar) as f:
                        cookies = f.read()
        finally:
            for s in servers:
                s.shutdown()
                s.server_close()

        self.assertEqual(r['attached'], ['object'] * 4)
        self.assertTrue(r['readOnly'])
        self.assertEqual(r['opened'], 'opened')
        self.assertEqual(r['sessionStatus'], 200)
        self.assertEqual(r['startStatus'], 204)
        self.assertIn('"test"', r['output'])  # the fake tool prints the arguments it was started with
        self.assertEqual(r['exitText'], ['\x1b[34mSession ended exit code 0\x1b[0m'])
        self.assertEqual(r['kinds'][-2:], ['Text', 'Close'])
        self.assertEqual(r['finish']['key'], 'finish:' + r['sessionId'])
        self.assertTrue(r['finish']['success'])

        scope = 'url not allowed on the configured scope: '
        self.assertEqual(r['refusals'], {
            'http://127.0.0.1:51050/session': scope + 'http://127.0.0.1:51050/session',
            'http://[::1]:51051/': scope + 'http://[::1]:51051/',
            'http://localhost:8080/': scope + 'http://localhost:8080/',
            'https://localhost:51050/': scope + 'https://localhost:51050/',
            next(k for k in r['refusals'] if k.startswith('ws://')): 'scheme ws not supported',
            'https://localhost:47443/': scope + 'https://localhost:47443/',
        })
        self.assertEqual(r['wrongToken'], 401)
        self.assertEqual(r['dataUrl'], {'status': 200, 'type': 'text/plain;charset=utf-8', 'text': 'héllo'})
        self.assertEqual(r['big'], {'status': 200, 'length': BIG, 'sum': checksum(BIG_BODY), 'cookie': True})
        self.assertIn('err', r['ownFetch'])
        self.assertNotEqual(r['ownSocket'], 'open')

        self.assertEqual(r['opened1'], {'ok': None})
        self.assertEqual(r['opened2'], {'ok': None})
        self.assertEqual(r['openRefused'], {'err': 'Not allowed to open url file:///etc/passwd'})
        self.assertEqual(r['openWith'], {'err': 'Not allowed to open url https://example.com/ with firefox'})
        def launches():
            lines = open(self.log).read().splitlines() if os.path.exists(self.log) else []
            return len(lines) >= 2 and lines
        opened = wait_for(launches, what='both launches of the handler')
        # the handler gets the URL as the parser writes it back
        self.assertEqual(sorted(opened), ['https://example.com/a%20b?x=1', 'mailto:someone@example.com'])

        self.assertIn('flavour\toat', cookies)  # the jar, written when the application exited

    def test_relaunch_starts_a_new_process(self):
        with Dashboard() as dash:
            dash.page('/', RESTART)
            with App(env=self.env) as app:
                first = dash.wait_report(lambda r: r.get('phase') == 'loaded' and r.get('first'), timeout=60)
                self.assertEqual(app.wait(60), 0, app.stderr)  # the first instance ends ...
                try:
                    second = dash.wait_report(lambda r: r.get('phase') == 'loaded' and not r.get('first'), timeout=60)
                except AssertionError as e:
                    # the new instance writes to the same standard error as the first
                    raise AssertionError('%s; standard error of both instances:\n%s' % (e, app.stderr)) from None
                self.assertNotEqual(first['token'], second['token'])  # ... and a new one runs


if __name__ == '__main__':
    unittest.main(verbosity=2)
