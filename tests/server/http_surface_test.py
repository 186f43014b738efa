"""The HTTP surface of the local server against real clients: the token check, routing, CORS,
the extraction steps and their fixed rejections, sessions and resize."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import HARNESS, Harness, curl, header, request  # noqa: E402

PORTS = range(23100, 23110)
DASHBOARD = os.environ.get("VELMOT_DASHBOARD_ORIGIN", "https://localhost:47443")
STAGING = os.environ.get("VELMOT_STAGING_ORIGIN", "https://localhost:47444")
VARY = "origin, access-control-request-method, access-control-request-headers"
JSON = [("content-type", "application/json")]
UPGRADE = [("connection", "Upgrade"), ("upgrade", "websocket"), ("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="),
           ("sec-websocket-version", "13")]
TEXT = "text/plain; charset=utf-8"


def without(headers, name):
    return [(n, v) for n, v in headers if n != name]


class HttpSurface(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Harness(PORTS).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.h.__exit__(None, None, None)

    def session_line_count(self):
        return sum(1 for line in self.h.out_lines() if line.startswith("[session]"))

    def test_token_check(self):
        t = self.h.token
        cases = [
            # (method, path, headers, auth, status)
            ("GET", "/session", [("authorization", "Bearer " + t)], False, 401),
            ("GET", "/session", [("authorization", "wrong"), ("authorization", t)], False, 401),
            ("GET", "/session", [("authorization", t + " ")], False, 401),
            ("GET", "/session", [("authorization", t.lower())], False, 401),
            ("GET", "/session", [], False, 401),
            ("GET", "/session", [], True, 405),
            ("POST", "/session", [("upgrade", "websocket")], False, 401),
            ("GET", "/nowhere", [], False, 401),
            ("GET", "/nowhere", [], True, 404),
            ("GET", "/", [], True, 404),
            ("GET", "/ws/", [], True, 404),
            ("POST", "/ws/session/start", [], True, 405),
        ]
        for method, path, headers, auth, status in cases:
            with self.subTest(method=method, path=path, headers=headers):
                got, hdrs, body = request(self.h, method, path, headers, auth=auth)
                self.assertEqual(got, status)
                self.assertEqual(body, b"")
                self.assertEqual(header(hdrs, "content-length"), "0")
                self.assertIsNone(header(hdrs, "content-type"))
                self.assertEqual(header(hdrs, "vary"), VARY)
                self.assertEqual(header(hdrs, "access-control-expose-headers"), "access-control-allow-private-network")
        _, hdrs, _ = request(self.h, "GET", "/session")
        self.assertEqual(header(hdrs, "allow"), "POST")
        _, hdrs, _ = request(self.h, "POST", "/ws/session/start")
        self.assertEqual(header(hdrs, "allow"), "GET,HEAD")

    def test_socket_routes_pass_the_token_check_as_upgrades_only(self):
        # No authorization: the upgrade test and then the socket handler decide.
        status, hdrs, body = request(self.h, "GET", "/ws", [("upgrade", "WebSocket")], auth=False)
        self.assertEqual((status, body), (400, b"Connection header did not include 'upgrade'"))
        self.assertEqual(header(hdrs, "content-type"), TEXT)
        status, _, body = request(self.h, "GET", "/ws", UPGRADE, auth=False)
        self.assertEqual((status, body), (401, b"Unauthorized"))
        status, _, body = request(self.h, "GET", "/ws/session/nope", UPGRADE, auth=False)
        self.assertEqual((status, body), (401, b"Unauthorized"))
        status, _, body = request(self.h, "GET", "/ws/session/nope", UPGRADE + [("sec-websocket-protocol", self.h.token)],
                                  auth=False)
        self.assertEqual((status, body), (404, b"Session not found"))
        # Without "websocket" in upgrade the token check applies.
        status, _, _ = request(self.h, "GET", "/ws", without(UPGRADE, "upgrade") + [("upgrade", "h2c")], auth=False)
        self.assertEqual(status, 401)

    def test_upgrade_test_answers(self):
        key_missing = without(UPGRADE, "sec-websocket-key")
        cases = [
            ("HEAD", "/ws", UPGRADE, 405, None),  # HEAD: body dropped
            ("GET", "/ws", without(UPGRADE, "connection"), 400, "Connection header did not include 'upgrade'"),
            ("GET", "/ws", without(UPGRADE, "upgrade") + [("upgrade", "websocket, h2c")], 400,
             "`Upgrade` header did not include 'websocket'"),
            ("GET", "/ws", key_missing + [("sec-websocket-protocol", "wrong")], 400,
             "`Sec-WebSocket-Key` header missing"),
            ("GET", "/ws", without(UPGRADE, "upgrade") + [("upgrade", "websocket ")], 400,
             "`Upgrade` header did not include 'websocket'"),
            ("GET", "/ws", without(UPGRADE, "sec-websocket-version") + [("sec-websocket-version", "12")], 400,
             "`Sec-WebSocket-Version` header did not include '13'"),
            ("GET", "/ws/session/%FF", UPGRADE, 400, "Invalid URL: Invalid UTF-8 in `session_id`"),
            ("GET", "/ws", UPGRADE + [("sec-websocket-protocol", "other, " + self.h.token)], 401, "Unauthorized"),
        ]
        for method, path, headers, status, text in cases:
            with self.subTest(path=path, headers=headers):
                # The authorization header is there for the requests whose upgrade header does not
                # say websocket: it is not what the handler looks at.
                got, hdrs, body = request(self.h, method, path, headers, auth=True)
                self.assertEqual(got, status)
                if text is None:
                    self.assertEqual(body, b"")
                    self.assertEqual(header(hdrs, "content-length"), str(len("Request method must be `GET`")))
                else:
                    self.assertEqual(body.decode(), text)
                    self.assertEqual(header(hdrs, "content-type"), TEXT)

    def test_cors(self):
        for path in ("/session", "/nowhere", "/ws"):
            with self.subTest(path=path):
                status, hdrs, body = request(self.h, "OPTIONS", path, auth=False)
                self.assertEqual((status, body), (200, b""))
                self.assertEqual(header(hdrs, "vary"), VARY)
                self.assertEqual(header(hdrs, "access-control-allow-methods"), "GET,POST,OPTIONS")
                self.assertEqual(header(hdrs, "access-control-allow-headers"), "*")
                self.assertIsNone(header(hdrs, "access-control-allow-origin"))
                self.assertEqual(header(hdrs, "allow"), {"/session": "POST", "/ws": "GET,HEAD"}.get(path))
        for origin, echoed in (("http://localhost:3000", True), (DASHBOARD, True), (STAGING, False),
                               ("http://localhost:3001", False)):
            with self.subTest(origin=origin):
                _, hdrs, _ = request(self.h, "OPTIONS", "/session", [("origin", origin)], auth=False)
                self.assertEqual(header(hdrs, "access-control-allow-origin"), origin if echoed else None)
                status, hdrs, _ = request(self.h, "POST", "/session", JSON + [("origin", origin)], b'{"clientId":""}')
                self.assertEqual(status, 400)  # served either way
                self.assertEqual(header(hdrs, "access-control-allow-origin"), origin if echoed else None)

    def test_targets_in_neither_form_get_400_once_the_token_check_has_passed(self):
        # Origin-form and absolute-form only: no route, layer or handler reads a path into a target
        # that has none. The token check still comes first, so a client without the token learns
        # nothing new; an upgrade without a path names no socket route, so its token is the
        # authorization one.
        t = self.h.token
        ghost = b'{"clientId":"ghost"}'
        socket_token = UPGRADE + [("sec-websocket-protocol", t)]
        cases = [
            # (method, target, headers, body, auth, status)
            ("POST", "session", JSON, ghost, True, 400),
            ("POST", "session?x=/session", JSON, ghost, True, 400),
            ("GET", "*", [], b"", True, 400),
            ("GET", "localhost:%d" % self.h.port, [], b"", True, 400),
            ("OPTIONS", "*", [], b"", False, 400),
            ("OPTIONS", "session", [("origin", "http://localhost:3000")], b"", False, 400),
            ("GET", "ws", socket_token, b"", True, 400),
            ("POST", "session", JSON, ghost, False, 401),
            ("GET", "*", [], b"", False, 401),
            ("GET", "ws", socket_token, b"", False, 401),
        ]
        before = self.session_line_count()
        for method, target, headers, body, auth, status in cases:
            with self.subTest(method=method, target=target, auth=auth):
                got, hdrs, got_body = request(self.h, method, target, headers, body, auth=auth)
                self.assertEqual((got, got_body), (status, b""))
                self.assertEqual(header(hdrs, "content-length"), "0")
                self.assertIsNone(header(hdrs, "content-type"))
                self.assertIsNone(header(hdrs, "access-control-allow-methods"))
                self.assertEqual(header(hdrs, "vary"), VARY)
        self.assertEqual(self.session_line_count(), before)
        # The same requests in origin-form and absolute-form are routed as before.
        for target in ("/session", "http://localhost:%d/session?x=/ws" % self.h.port):
            with self.subTest(target=target):
                got, _, got_body = request(self.h, "POST", target, JSON, ghost)
                self.assertEqual((got, got_body), (400, b"Invalid connection id"))

    def test_body_rejections(self):
        before = self.session_line_count()
        cases = [
            # (path, headers, body, status, text)
            ("/session", [], b'{"clientId":"x"}', 415, "Expected request with `Content-Type: application/json`"),
            ("/session", [("content-type", "text/plain")], b'{"clientId":"x"}', 415,
             "Expected request with `Content-Type: application/json`"),
            ("/session", JSON, b"", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"),
            ("/resize/unknown", JSON, b"null", 422,
             "Failed to deserialize the JSON body into the target type: invalid type: null, expected struct ResizeBody at line 1 column 4"),
            ("/resize/unknown", JSON, b'{"cols":70000,"rows":1}', 422,
             "Failed to deserialize the JSON body into the target type: cols: invalid value: integer `70000`, expected u16 at line 1 column 13"),
            ("/resize/unknown", JSON, b"[80,24,1]", 400,
             "Failed to parse the request body as JSON: trailing characters at line 1 column 8"),
            ("/resize/%FF", [], b"", 400, "Invalid URL: Invalid UTF-8 in `session_id`"),
            ("/%80/%FF/start", [], b"", 400, "Invalid URL: Invalid UTF-8 in `command`"),
            ("/test/%FF/start", [], b"", 400, "Invalid URL: Invalid UTF-8 in `session_id`"),
            ("/test/unknown/start", JSON, b'{"a": [1, }', 400,
             "Failed to parse the request body as JSON: a[1]: expected value at line 1 column 11"),
            ("/test/unknown/start", JSON, b"{}", 404, "Session not found"),
            ("/test/unknown/start", [], b"{}", 415, "Expected request with `Content-Type: application/json`"),
            ("/resize/x", [("content-type", "application/json\u00e9".encode("latin-1").decode("latin-1"))], b"{}", 415,
             "Expected request with `Content-Type: application/json`"),
        ]
        for path, headers, body, status, text in cases:
            with self.subTest(path=path, body=body):
                got, hdrs, got_body = request(self.h, "POST", path, headers, body)
                self.assertEqual((got, got_body.decode()), (status, text))
                self.assertEqual(header(hdrs, "content-type"), TEXT)
        # A rejected request never reaches its handler.
        self.assertEqual(self.session_line_count(), before)

    def test_body_limit_with_curl(self):
        limit = 2 * 1024 * 1024
        doc = b'{"clientId":"nobody"}'
        exact = doc + b" " * (limit - len(doc))
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "velmot-body-%d" % os.getpid())
        try:
            for size, status, text in ((limit, 400, "Invalid connection id"),
                                       (limit + 1, 413, "Failed to buffer the request body: length limit exceeded")):
                with open(path, "wb") as f:
                    f.write(exact[:size] if size <= limit else exact + b" ")
                r = curl(self.h, "-X", "POST", self.h.url("/session"), "-H", "authorization: " + self.h.token,
                         "-H", "content-type: application/json", "--data-binary", "@" + path,
                         "-w", "\n%{http_code}")
                body, _, code = r.stdout.rpartition("\n")
                self.assertEqual((int(code), body), (status, text))
        finally:
            os.unlink(path)
        # The same limit for a chunked body.
        r = subprocess.run(["curl", "-s", "-X", "POST", self.h.url("/session"), "-H", "authorization: " + self.h.token,
                            "-H", "content-type: application/json", "-H", "transfer-encoding: chunked",
                            "--data-binary", "@-", "-w", "\n%{http_code}"],
                           input=exact + b"  ", capture_output=True, timeout=60)
        self.assertTrue(r.stdout.endswith(b"\n413"), r.stdout[-200:])

    def test_create_session_and_resize(self):
        # No main connection: the line with the empty list, then 400.
        r = curl(self.h, "-X", "POST", self.h.url("/session"), "-H", "authorization: " + self.h.token,
                 "-H", "content-type: application/json", "-d", '["ghost"]', "-w", "\n%{http_code} %{content_type}")
        self.assertEqual(r.stdout, "Invalid connection id\n400 " + TEXT)
        self.h.wait_out("[session] create_session: clientId='ghost', known_ids=[]")

        # resize on an unknown session
        status, hdrs, body = request(self.h, "POST", "/resize/unknown", JSON, b'{"cols":80,"rows":24}')
        self.assertEqual((status, body), (404, b"Session not found"))

    def test_head_request_on_a_connection_kept_alive(self):
        # Two requests on one connection: HEAD must not leave a body behind on the wire.
        with socket.create_connection(("localhost", self.h.port), timeout=60) as s:
            s.sendall(b"HEAD /ws HTTP/1.1\r\nhost: x\r\nauthorization: " + self.h.token.encode() + b"\r\n\r\nGET /nowhere HTTP/1.1\r\nhost: x\r\nauthorization: "
                      + self.h.token.encode() + b"\r\n\r\n")
            data = b""
            while data.count(b"HTTP/1.1") < 2 or not data.endswith(b"\r\n\r\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        first, _, second = data.partition(b"\r\n\r\n")
        self.assertTrue(first.startswith(b"HTTP/1.1 405"), data)
        self.assertTrue(second.startswith(b"HTTP/1.1 404"), data)

    def test_bodies_whole_in_pieces_chunked_and_pipelined(self):
        # The body may come with its head, after it in pieces, or chunked, and the next request may
        # follow it at once: each answer must come from its own body, nothing eaten or left behind.
        def post(body, chunked=False):
            head = "POST /session HTTP/1.1\r\nhost: x\r\nauthorization: %s\r\ncontent-type: application/json\r\n" % self.h.token
            if chunked:
                return (head + "transfer-encoding: chunked\r\n\r\n").encode(), [
                    b"%x\r\n%s\r\n" % (len(body) - 3, body[:-3]), b"3\r\n%s\r\n0\r\n\r\n" % body[-3:]]
            return (head + "content-length: %d\r\n\r\n" % len(body)).encode(), [body[:5], body[5:]]

        def answers(s, count):
            data = b""
            while data.count(b"HTTP/1.1 ") < count or not data.endswith(b"Invalid connection id"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            return data

        ghost = b'{"clientId":"nobody-here"}'
        cases = {"with its head": lambda s, head, parts: s.sendall(head + b"".join(parts)),
                 "in pieces after it": lambda s, head, parts: [s.sendall(x) or time.sleep(0.05) for x in [head] + parts]}
        for chunked in (False, True):
            for name, send in cases.items():
                with self.subTest(name, chunked=chunked), socket.create_connection(("localhost", self.h.port), timeout=60) as s:
                    head, parts = post(ghost, chunked)
                    send(s, head, parts)
                    data = answers(s, 1)
                    self.assertTrue(data.startswith(b"HTTP/1.1 400"), data)
                    self.assertTrue(data.endswith(b"Invalid connection id"), data)
        with socket.create_connection(("localhost", self.h.port), timeout=60) as s:
            first, second = post(ghost), post(b'{"clientId":1}')
            s.sendall(first[0] + b"".join(first[1]) + second[0] + b"".join(second[1]) + first[0] + b"".join(first[1]))
            data = answers(s, 3)
        self.assertEqual(data.count(b"HTTP/1.1 400"), 2, data)
        self.assertEqual(data.count(b"HTTP/1.1 422"), 1, data)
        self.assertLess(data.index(b"HTTP/1.1 422"), data.rindex(b"HTTP/1.1 400"), data)


def contents(f):
    f.seek(0)
    return f.read()


class BindFailure(unittest.TestCase):
    def test_port_taken(self):
        family, _, _, _, address = socket.getaddrinfo("localhost", 0, type=socket.SOCK_STREAM)[0]
        with socket.socket(family) as taken:
            taken.bind(address)
            taken.listen()
            port = taken.getsockname()[1]
            with tempfile.TemporaryFile() as out_file, tempfile.TemporaryFile() as err_file:
                proc = subprocess.Popen([HARNESS, "token", str(port)], stdout=out_file, stderr=err_file)
                deadline = time.monotonic() + 60
                while b"Failed to bind" not in contents(err_file) and proc.poll() is None:
                    self.assertLess(time.monotonic(), deadline, "no bind failure reported")
                    time.sleep(0.05)
                try:
                    proc.wait(timeout=1)  # a stretch in which nothing more is printed
                except subprocess.TimeoutExpired:  # it stays up without a server, as the application would
                    proc.kill()
                    proc.wait()
                out, err = contents(out_file), contents(err_file)
        lines = [l for l in err.decode().splitlines() if l.startswith("Failed to bind")]
        self.assertEqual(lines, ["Failed to bind to port %d: Address already in use (os error 98)" % port])
        self.assertNotIn(b"listening", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
