"""Runs the server-harness program for black-box tests of the local server.

API (import with sys.path.insert(0, <this folder>); run with Debian's /usr/bin/python3):

    with Harness(port, token=None, env=None, cwd=None, preexec_fn=None) as h:
        # port: a number or a range of candidates; the first one that binds is used
        # started and "Velmot server listening on localhost:{port}" seen on stdout; preexec_fn
        # runs in the child before the program (to set its limits, for example)
        h.port, h.token                 # token: 32 random letters and digits unless given
        h.url(path)                     # "http://localhost:{port}{path}"
        h.ws_url(path)                  # "ws://localhost:{port}{path}"
        h.out_lines(), h.err_lines()    # lines printed so far (without line breaks)
        h.wait_out(text, timeout=60, since=0)  # waits for a stdout line containing text, looking
                                        # at lines from index `since` on; returns the line
        h.wait_exit(timeout=60)         # the process's exit status
        h.proc                          # the subprocess.Popen
    # leaving the block kills the process if it still runs

    request(h, method, path, headers=(), body=b"", auth=True)
        -> (status, [(name, value), ...], body bytes); raw HTTP/1.1 over http.client;
        auth=True adds "authorization: <token>" first; headers may repeat a name.
    header(headers, name) -> first value or None (name compared without case)
    curl(h, *args) -> subprocess.CompletedProcess (text), curl -s run with the args given
    async open_main(h, **connect_args) -> (websocket, opened message as dict); the args go to websockets.connect
    async create_session(h, client_id) -> session id
    async open_session(h, session_id) -> websocket

Each test process should use its own port. Prefer ports below 32768: above it lies the kernel's
ephemeral range, where a client connection may hold the port for a moment (the start is retried
when that happens). This suite uses 23100-23199.
"""
import asyncio
import http.client
import json
import os
import random
import string
import subprocess
import threading
import time

import websockets

BIN_DIR = os.environ.get("VELMOT_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/bin"))
HARNESS = os.path.join(BIN_DIR, "server-harness")


def random_token():
    alphabet = string.ascii_letters + string.digits
    return "".join(random.SystemRandom().choice(alphabet) for _ in range(32))


class Harness:
    def __init__(self, port, token=None, env=None, cwd=None, preexec_fn=None):
        self._candidates = [port] if isinstance(port, int) else list(port)
        self.port = self._candidates[0]
        self.token = token or random_token()
        self._env = dict(os.environ)
        self._env.update(env or {})
        self._cwd = cwd
        self._preexec_fn = preexec_fn
        self._out = []
        self._err = []
        self._cond = threading.Condition()
        self.proc = None

    def __enter__(self):
        # The server does not retry its bind, so a taken port (the same test running in another
        # build tree, or a client connection holding an ephemeral port for a moment) is met here:
        # the next candidate is tried, and the whole list again after a pause.
        for _ in range(10):
            for port in self._candidates:
                self.port = port
                self._start()
                try:
                    if self._wait_listening():
                        return self
                finally:
                    if not self._listening():
                        self.__exit__(None, None, None)
            time.sleep(0.5)
        raise AssertionError("no free port among %r; stderr=%r" % (self._candidates, self._err))

    def _listening(self):
        return ("Velmot server listening on localhost:%d" % self.port) in self._out

    def _start(self):
        with self._cond:
            self._out, self._err = [], []
        self.proc = subprocess.Popen([HARNESS, self.token, str(self.port)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=self._env, cwd=self._cwd,
                                     preexec_fn=self._preexec_fn)
        self._pumps = [threading.Thread(target=self._pump, args=(stream, into), daemon=True)
                       for stream, into in ((self.proc.stdout, self._out), (self.proc.stderr, self._err))]
        for t in self._pumps:
            t.start()

    def _wait_listening(self):
        listening = "Velmot server listening on localhost:%d" % self.port
        deadline = time.monotonic() + 60
        with self._cond:
            while time.monotonic() < deadline:
                if listening in self._out:
                    return True
                if any(line.startswith("Failed to bind to port") for line in self._err):
                    return False
                self._cond.wait(0.2)
        raise AssertionError("no %r; stdout=%r stderr=%r" % (listening, self._out, self._err))

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for t in self._pumps:
            t.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def _pump(self, stream, into):
        for raw in stream:
            with self._cond:
                into.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def out_lines(self):
        with self._cond:
            return list(self._out)

    def err_lines(self):
        with self._cond:
            return list(self._err)

    def wait_out(self, text, timeout=60, since=0, stream="out"):
        return self.wait_lines(text, 1, timeout, since, stream)[0]

    def wait_lines(self, text, count, timeout=60, since=0, stream="out"):
        """The first `count` lines from line `since` on that contain `text`, once there are so many."""
        lines = self._out if stream == "out" else self._err
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [line for line in lines[since:] if text in line]
                if len(found) >= count:
                    return found[:count]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("%d of %d lines with %r; stdout=%r stderr=%r"
                                         % (len(found), count, text, self._out, self._err))
                self._cond.wait(min(left, 0.2))

    def wait_exit(self, timeout=60):
        return self.proc.wait(timeout=timeout)

    def url(self, path):
        return "http://localhost:%d%s" % (self.port, path)

    def ws_url(self, path):
        return "ws://localhost:%d%s" % (self.port, path)


def request(h, method, path, headers=(), body=b"", auth=True):
    conn = http.client.HTTPConnection("localhost", h.port, timeout=30)
    try:
        conn.putrequest(method, path, skip_host=False, skip_accept_encoding=True)
        if auth:
            conn.putheader("authorization", h.token)
        for name, value in headers:
            conn.putheader(name, value)
        if body or method == "POST":
            conn.putheader("content-length", str(len(body)))
        conn.endheaders(body if body else None)
        res = conn.getresponse()
        return res.status, res.getheaders(), res.read()
    finally:
        conn.close()


def header(headers, name):
    for n, v in headers:
        if n.lower() == name.lower():
            return v
    return None


def curl(h, *args):
    return subprocess.run(["curl", "-s", *args], capture_output=True, text=True, timeout=60)


async def open_main(h, **connect_args):
    ws = await websockets.connect(h.ws_url("/ws"), subprotocols=[h.token], open_timeout=60, **connect_args)
    opened = json.loads(await asyncio.wait_for(ws.recv(), 60))
    return ws, opened


async def create_session(h, client_id):
    status, _, body = await asyncio.to_thread(
        request, h, "POST", "/session", [("content-type", "application/json")],
        json.dumps({"clientId": client_id}).encode())
    assert status == 200, (status, body)
    return json.loads(body)["sessionId"]


async def open_session(h, session_id):
    return await websockets.connect(h.ws_url("/ws/session/" + session_id), subprotocols=[h.token], open_timeout=60)
