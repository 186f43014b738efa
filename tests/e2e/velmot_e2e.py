"""End-to-end helpers: the real application (the test build, velmot-desktop-test) on a private
Xvfb display, and the HTTPS test dashboards it loads. Debian's /usr/bin/python3, stdlib only.

The test build's dashboards are https://localhost:47443 (production) and
https://localhost:47444 (staging), served with the certificate that the build generates in
build/test-tls/ and that only the test build trusts. Every test that starts the app must hold
the CTest RESOURCE_LOCK `velmot_app` (fixed ports: 51050-51054, 47443, 47444, 3000).

    from velmot_e2e import Dashboard, App, wait_for

    with Dashboard() as dash:                  # both HTTPS dashboards (+ extra servers on demand)
        dash.page('/', '<script>report({hello: 1})</script>')  # `report(value)` is predefined:
                                               # it POSTs JSON to the page's own /report
        with App() as app:                     # temp HOME/XDG dirs, private Xvfb, stdout/stderr kept
                                               # (App(settings={...}) writes settings.json first;
                                               #  App(window_manager=True) runs openbox on the display,
                                               #  for maximising and other window-manager states;
                                               #  app.started_at: wall time of the exec;
                                               #  a self-update replaces $tmp/update-target, not
                                               #  the test build: App(env={'VELMOT_TEST_UPDATE_TARGET': p}))
            got = dash.wait_report(lambda r: r.get('hello') == 1)   # -> the report (a dict)
            app.key('ctrl+z')                  # real key press through XTEST (xdotool)
            app.windows()                      # mapped top-level windows: [(id, title), ...]
            main = app.main_window()           # once the splash has handed over: the main window's id
            app.window_state()                 # windows, which is the splash, the focus (for messages)
        app.returncode, app.stderr             # after the app has ended

Page helpers available in every served page (put before the page's own markup):
    report(value)   POST the JSON to /report of the server that served the page; the test
                    sees every report with `server` (its origin) and `path` added.
    settle(promise) -> {ok: value} or {err: rejection}
    and a poll of /control: dash.control('reload') or dash.control('go URL') makes the next
    top-level page of that server that polls reload or navigate (once).
Options: dash.page(path, html, server='prod'|'staging'|'other'|'dev'); dash.stall(path) holds
requests for a path unanswered until dash.release(); dash.extra_http(port, name) adds a plain-HTTP server (e.g. name 'dev'
on 3000, the development origin, or 'other' for a foreign origin). Reports from any server and
from the splash probe (page == 'splash') land in one list: dash.reports.
"""
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BIN_DIR = os.environ.get('VELMOT_BIN_DIR', os.path.join(os.path.dirname(__file__), '../../build/bin'))
TLS_DIR = os.environ.get('VELMOT_TLS_DIR', os.path.join(BIN_DIR, '..', 'test-tls'))
PROD_PORT, STAGING_PORT = 47443, 47444
PROD, STAGING = 'https://localhost:%d' % PROD_PORT, 'https://localhost:%d' % STAGING_PORT

PAGE_HELPERS = """<script>
window.report = (v) => fetch('/report', {method: 'POST', body: JSON.stringify(v)});
window.settle = (p) => p.then((v) => ({ok: v}), (e) => ({err: e}));
if (window === window.top) setInterval(async () => {
  const action = await fetch('/control', {cache: 'no-store'}).then((r) => r.text(), () => '');
  if (action === 'reload') location.reload();
  else if (action.startsWith('go ')) location.href = action.slice(3);
}, 200);
</script>"""


def wait_for(predicate, timeout=60.0, interval=0.05, what='condition'):
    """`what` may be a function: it is called at the time-out, to describe the state then."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError('timed out after %.0f s waiting for %s' % (timeout, what() if callable(what) else what))


class _Server:
    def __init__(self, dash, name, port, tls):
        self.dash, self.name, self.port = dash, name, port
        self.origin = '%s://localhost:%d' % ('https' if tls else 'http', port)
        handler = self._handler()
        # The ports are fixed; another build tree's tests on this machine may hold one for a while.
        deadline = time.monotonic() + 120
        while True:
            try:
                self.httpd = ThreadingHTTPServer(('localhost', port), handler)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)
        self.httpd.daemon_threads = True
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(os.path.join(TLS_DIR, 'localhost.crt'), os.path.join(TLS_DIR, 'localhost.key'))
            self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def _handler(self):
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _cors(self):
                self.send_header('Access-Control-Allow-Origin', '*')
                self.send_header('Access-Control-Allow-Headers', '*')

            def do_OPTIONS(self):
                self.send_response(204)
                self._cors()
                self.end_headers()

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get('Content-Length') or 0))
                if self.path.startswith('/report'):
                    try:
                        value = json.loads(body or b'null')
                    except ValueError:
                        value = {'unparsable': body.decode('utf-8', 'replace')}
                    if isinstance(value, dict):
                        value.setdefault('server', server.origin)
                        value.setdefault('path', self.headers.get('Referer', ''))
                    server.dash._add_report(value)
                self.send_response(204)
                self._cors()
                self.end_headers()

            def do_GET(self):
                path = self.path.split('?')[0]
                if path == '/control':
                    action = server.dash._controls.pop(server.name, '').encode()
                    self.send_response(200)
                    self.send_header('Content-Type', 'text/plain')
                    self.send_header('Content-Length', str(len(action)))
                    self.end_headers()
                    self.wfile.write(action)
                    return
                key = (server.name, path)
                if key in server.dash._stalled:
                    event = server.dash._stall_event
                    event.wait()  # until released (then served) or the end
                html = server.dash._pages.get(key)
                if html is None:
                    self.send_response(404)
                    self.end_headers()
                    return
                data = ('<!doctype html><meta charset="utf-8">' + PAGE_HELPERS + html).encode()
                self.send_response(200)
                self.send_header('Content-Type', 'text/html; charset=utf-8')
                self.send_header('Cache-Control', 'no-store')
                self.send_header('Content-Length', str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        return Handler

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Dashboard:
    def __init__(self):
        self._pages, self._stalled, self._controls = {}, set(), {}
        self._stall_event = threading.Event()
        self.reports, self._cond = [], threading.Condition()
        self.servers = {}

    def __enter__(self):
        self.servers['prod'] = _Server(self, 'prod', PROD_PORT, True)
        self.servers['staging'] = _Server(self, 'staging', STAGING_PORT, True)
        return self

    def __exit__(self, *exc):
        self._stall_event.set()
        for s in self.servers.values():
            s.close()

    def extra_http(self, port, name):
        self.servers[name] = _Server(self, name, port, False)
        return self.servers[name].origin

    def page(self, path, html, server='prod'):
        self._pages[(server, path)] = html

    def control(self, action, server='prod'):
        self._controls[server] = action

    def stall(self, path, server='prod'):
        """Requests for the path wait, unanswered, until release()."""
        if self._stall_event.is_set():
            self._stall_event = threading.Event()
        self._stalled.add((server, path))

    def release(self):
        self._stalled.clear()
        self._stall_event.set()

    def _add_report(self, value):
        with self._cond:
            self.reports.append(value)
            self._cond.notify_all()

    def wait_report(self, predicate, timeout=60.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for r in self.reports:
                    if isinstance(r, dict) and predicate(r):
                        return r
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError('no matching report within %.0f s; reports: %s' % (timeout, json.dumps(self.reports)[:3000]))
                self._cond.wait(left)


class App:
    """The test build under its own Xvfb, with HOME and the XDG directories in a temp folder."""

    def __init__(self, settings=None, program='velmot-desktop-test', env=None, args=(), window_manager=False):
        self.tmp = tempfile.mkdtemp(prefix='velmot-e2e-')
        self.home = os.path.join(self.tmp, 'home')
        self.data_dir = os.path.join(self.home, '.local/share/com.dranvik.velmot-desktop')
        os.makedirs(self.home)
        if settings is not None:
            os.makedirs(self.data_dir)
            with open(os.path.join(self.data_dir, 'settings.json'), 'wb') as f:
                f.write(settings if isinstance(settings, bytes) else json.dumps(settings).encode())
        self.program, self.extra_env, self.args = program, env or {}, list(args)
        self.proc = self.xvfb = self.wm = self.bus = None
        self.window_manager = window_manager
        self.returncode = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def _start_xvfb(self):
        r, w = os.pipe()
        # -noreset: without it the server resets when its last client leaves, and a client that
        # connects meanwhile (a relaunched instance whose predecessor was the last) is refused.
        self.xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(w), '-screen', '0', '1920x1080x24', '-nolisten', 'tcp',
                                      '-noreset'],
                                     pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        data = b''
        while not data.endswith(b'\n'):
            chunk = os.read(r, 64)
            if not chunk:
                raise AssertionError('Xvfb did not start')
            data += chunk
        os.close(r)
        self.display = ':' + data.decode().strip()

    def _start_window_manager(self):
        self.wm = subprocess.Popen(['openbox', '--sm-disable'], env=dict(os.environ, DISPLAY=self.display),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Ready once it has announced itself on the root window.
        wait_for(lambda: '_NET_SUPPORTING_WM_CHECK(WINDOW)' in self._x('xprop', '-root', '_NET_SUPPORTING_WM_CHECK').stdout,
                 timeout=60, what='the window manager')

    def _start_session_bus(self):
        # A bus of the app's own, ended with it: without one, GLib autolaunches a session bus
        # for the display (and the accessibility bus behind it) that outlives the test.
        # Its socket goes in our folder: the bus ends by SIGKILL, which leaves a socket behind.
        self.bus = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--nopidfile', '--print-address',
                                     '--address=unix:dir=' + self.tmp],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        address = self.bus.stdout.readline().decode().strip()
        if not address:
            raise AssertionError('the session bus did not start')
        return address

    def start(self):
        self._start_xvfb()
        if self.window_manager:
            self._start_window_manager()
        env = {k: v for k, v in os.environ.items() if not k.startswith('XDG_')}
        env.update(HOME=self.home, DISPLAY=self.display, XDG_RUNTIME_DIR=self.tmp, NO_AT_BRIDGE='1',
                   DBUS_SESSION_BUS_ADDRESS=self._start_session_bus())
        # A self-update in a test never replaces the test build itself (test builds only).
        env['VELMOT_TEST_UPDATE_TARGET'] = os.path.join(self.tmp, 'update-target')
        # A temporary folder of the app's own, removed with the rest: what the app leaves there
        # on purpose (a failed installation's staging directory) is not left in the system's.
        env['TMPDIR'] = os.path.join(self.tmp, 'tmp')
        os.makedirs(env['TMPDIR'], exist_ok=True)
        env.update(self.extra_env)
        self.stdout_path, self.stderr_path = os.path.join(self.tmp, 'stdout'), os.path.join(self.tmp, 'stderr')
        self.started_at = time.time()
        self.proc = subprocess.Popen([os.path.join(BIN_DIR, self.program)] + self.args, env=env, cwd=self.tmp,
                                     stdout=open(self.stdout_path, 'wb'), stderr=open(self.stderr_path, 'wb'),
                                     start_new_session=True)

    @property
    def stdout(self):
        return open(self.stdout_path, encoding='utf-8', errors='replace').read()

    @property
    def stderr(self):
        return open(self.stderr_path, encoding='utf-8', errors='replace').read()

    def rss_kib(self):
        """The resident set of the program's own process (not its web processes)."""
        for line in open('/proc/%d/status' % self.proc.pid):
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
        return None

    def wait(self, timeout=60.0):
        self.returncode = self.proc.wait(timeout)
        return self.returncode

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self.proc:
            self.returncode = self.proc.returncode
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)  # web processes left behind
            except ProcessLookupError:
                pass
        if self.wm:
            self.wm.kill()
            self.wm.wait()
            self.wm = None
        if self.bus:
            os.killpg(self.bus.pid, signal.SIGKILL)  # the bus and whatever it activated
            self.bus.wait()
            self.bus.stdout.close()
            self.bus = None
        if self.xvfb:
            # Ended by SIGTERM, it removes its socket in /tmp/.X11-unix, which SIGKILL leaves.
            self.xvfb.terminate()
            try:
                self.xvfb.wait(10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
                self.xvfb.wait()
            self.xvfb = None
        shutil.rmtree(self.tmp, ignore_errors=True)

    def _x(self, *args):
        return subprocess.run(list(args), env=dict(os.environ, DISPLAY=self.display), capture_output=True, text=True)

    def windows(self):
        """Mapped (viewable) top-level windows titled "Velmot": [(id, title)]."""
        out = self._x('xdotool', 'search', '--onlyvisible', '--name', '^Velmot$').stdout.split()
        return [(w, 'Velmot') for w in out]

    def focused_window(self):
        return self._x('xdotool', 'getwindowfocus').stdout.strip()

    def is_splash(self, window_id):
        """True or False, or None once the window is gone.

        Both windows are titled "Velmot", and one of them alone is visible both before the
        hand-over and after it. The splash is the one the application centres, which GTK
        records as a program-specified position in the window's size hints; the main window
        has none. The splash is destroyed at the hand-over, maybe between a listing of the
        windows and this question: xprop then fails, and its output tells nothing."""
        hints = self._x('xprop', '-id', window_id, 'WM_NORMAL_HINTS')
        if hints.returncode != 0:
            return None
        return 'specified location' in hints.stdout

    def main_window(self, timeout=60.0):
        """The main window's id once the hand-over is over: it alone is visible, the splash gone.

        A page's report of its own load can arrive before the application has handled the
        finished load, so the one window visible just after it may still be the splash."""
        def shown():
            windows = [w for w, _ in self.windows()]
            return len(windows) == 1 and self.is_splash(windows[0]) is False and windows[0]
        return wait_for(shown, timeout, what=lambda: 'the hand-over to the main window (%s)' % self.window_state())

    def window_state(self):
        """What a failure message needs: the visible windows, which of them is the splash, the focus."""
        marks = {True: ' (splash)', False: '', None: ' (gone)'}
        windows = [w + marks[self.is_splash(w)] for w, _ in self.windows()]
        return 'visible windows: [%s], focus: %s' % (', '.join(windows), self.focused_window() or 'none')

    def wait_focused(self, window_id, timeout=60.0):
        wait_for(lambda: self.focused_window() == window_id, timeout,
                 what=lambda: 'window %s focused (%s)' % (window_id, self.window_state()))

    def unmap(self, window_id):
        self._x('xdotool', 'windowunmap', window_id)

    def resize(self, window_id, width, height):
        self._x('xdotool', 'windowsize', window_id, str(width), str(height))

    def key(self, combo):
        """A real key press (XTEST) into the focused window."""
        self._x('xdotool', 'key', '--clearmodifiers', combo)


def taken_ports(ports):
    """Listeners on every address of "localhost" for each port (returns the sockets)."""
    socks = []
    for port in ports:
        for family, _, _, _, addr in socket.getaddrinfo('localhost', port, type=socket.SOCK_STREAM):
            s = socket.socket(family, socket.SOCK_STREAM)
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.bind(addr)
            s.listen(1)
            socks.append(s)
    return socks
