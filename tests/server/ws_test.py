"""Main and session WebSockets of the local server against python3-websockets and raw sockets:
the handshake, the "opened" message, client ids, "terminate", the socket limits and the
attach/replace rules of session sockets."""
import asyncio
import base64
import hashlib
import json
import os
import re
import socket
import sys
import tempfile
import time
import unittest

import websockets

sys.path.insert(0, os.path.dirname(__file__))
from harness import Harness, create_session, open_main, open_session, request  # noqa: E402


OPENED = re.compile(r'^\{"data":\{"clientId":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})",'
                    r'"startTimestamp":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)"\},'
                    r'"key":"opened"\}$')


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 240))  # a whole test, on a machine that may be very busy


def raw_handshake(port, path, extra=b"", key=b"dGhlIHNhbXBsZSBub25jZQ=="):
    s = socket.create_connection(("localhost", port), timeout=60)
    s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nhost: localhost\r\nconnection: Upgrade\r\nupgrade: websocket\r\n"
              b"sec-websocket-version: 13\r\nsec-websocket-key: " + key + b"\r\n" + extra + b"\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return s, head.decode(), rest


def headers_of(head):
    out = {}
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        out.setdefault(name.strip().lower(), value.strip())
    return out


class MainSocket(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Harness(range(23110, 23120)).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.h.__exit__(None, None, None)

    def test_handshake_answer(self):
        key = b"a-key-of-any-shape-0123456789+/="
        s, head, _ = raw_handshake(self.h.port, "/ws", b"sec-websocket-protocol: " + self.h.token.encode() +
                                   b"\r\norigin: http://localhost:3000\r\n", key)
        s.close()
        self.assertTrue(head.startswith("HTTP/1.1 101 "), head)
        h = headers_of(head)
        self.assertEqual(h["upgrade"].lower(), "websocket")
        self.assertEqual(h["connection"].lower(), "upgrade")
        self.assertEqual(h["sec-websocket-protocol"], self.h.token)
        expected = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest()).decode()
        self.assertEqual(h["sec-websocket-accept"], expected)
        self.assertEqual(h["access-control-allow-origin"], "http://localhost:3000")
        self.assertEqual(h["access-control-expose-headers"], "access-control-allow-private-network")
        self.assertEqual(h["vary"], "origin, access-control-request-method, access-control-request-headers")

    def test_opened_comes_first_and_no_sooner_than_50ms(self):
        async def main():
            stamps = set()
            for _ in range(2):
                # Stamped before connecting: the server's wait cannot start before its request
                # arrives, so the time measured from here is never shorter than the wait itself.
                asked = time.monotonic()
                async with websockets.connect(self.h.ws_url("/ws"), subprotocols=[self.h.token]) as ws:
                    await ws.send("early frame, not JSON")  # read once the receive task runs; ignored
                    first = await asyncio.wait_for(ws.recv(), 60)
                    waited = time.monotonic() - asked
                    self.assertEqual(ws.subprotocol, self.h.token)
                    m = OPENED.match(first)
                    self.assertTrue(m, first)
                    self.assertGreaterEqual(waited, 0.049)
                    stamps.add(m.group(2))
            self.assertEqual(len(stamps), 1)  # one start time for every connection
        run(main())

    def test_two_main_sockets_two_ids_and_closing_one_removes_only_it(self):
        async def main():
            ws1, opened1 = await open_main(self.h)
            ws2, opened2 = await open_main(self.h)
            id1, id2 = opened1["data"]["clientId"], opened2["data"]["clientId"]
            self.assertNotEqual(id1, id2)
            for cid in (id1, id2):
                self.h.wait_out("[ws] main connection registered: clientId=" + cid)
            await create_session(self.h, id1)
            # Its line reaches the pipe after its answer: it must be in before the polls' lines
            # are counted from here, or it is counted as the first poll's.
            self.h.wait_out("[session] create_session: clientId='%s'" % id1)
            await ws1.close()
            mark = len(self.h.out_lines())
            # the entry goes once the server has seen the close
            deadline = time.monotonic() + 60
            polls = 0
            while True:
                status, _, body = await asyncio.to_thread(
                    request, self.h, "POST", "/session", [("content-type", "application/json")],
                    json.dumps({"clientId": id1}).encode())
                polls += 1
                if status == 400 or time.monotonic() > deadline:
                    break
                await asyncio.sleep(0.05)
            self.assertEqual((status, body), (400, b"Invalid connection id"))
            # A line reaches the pipe after its answer, and the polls may have been served on
            # different threads, so wait for every poll's line: each lists the ids it decided
            # from, and only the one answered 400 may lack id1.
            lines = self.h.wait_lines("[session] create_session: clientId='%s', known_ids=" % id1, polls, since=mark)
            refused = [l for l in lines if id1 not in l.partition("known_ids=")[2]]
            self.assertEqual(len(refused), 1, lines)
            self.assertIn('"%s"' % id2, refused[0])
            await create_session(self.h, id2)
            # letter case matters
            status, _, body = await asyncio.to_thread(
                request, self.h, "POST", "/session", [("content-type", "application/json")],
                json.dumps({"clientId": id2.upper()}).encode())
            self.assertEqual((status, body), (400, b"Invalid connection id"))
            await ws2.close()
        run(main())

    def test_token_in_the_subprotocol(self):
        async def refused(**kw):
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as e:
                await websockets.connect(self.h.ws_url("/ws"), **kw)
            return e.exception.status_code
        async def main():
            self.assertEqual(await refused(subprotocols=["other", self.h.token]), 401)
            self.assertEqual(await refused(subprotocols=[self.h.token.lower()]), 401)
            self.assertEqual(await refused(), 401)
        run(main())

    def test_limits_and_unmasked_frames(self):
        async def main():
            async with websockets.connect(self.h.ws_url("/ws"), subprotocols=[self.h.token], max_size=None) as ws:
                await ws.recv()
                # 20 MiB in two frames: within the 64 MiB message limit and the 16 MiB frame limit
                await ws.send([b"x" * (10 << 20), b"y" * (10 << 20)])
                await asyncio.wait_for(await ws.ping(), 60)
                # one frame above 16 MiB: the server refuses it at its header
                with self.assertRaises(websockets.exceptions.ConnectionClosed) as e:
                    await ws.send(b"z" * ((16 << 20) + 1))
                    await asyncio.wait_for(ws.recv(), 60)
                self.assertEqual(e.exception.rcvd.code if e.exception.rcvd else None, 1009)
            async with websockets.connect(self.h.ws_url("/ws"), subprotocols=[self.h.token], max_size=None) as ws:
                await ws.recv()
                # 65 MiB in five frames: above the message limit
                with self.assertRaises(websockets.exceptions.ConnectionClosed) as e:
                    await ws.send([b"q" * (13 << 20)] * 5)
                    await asyncio.wait_for(ws.recv(), 60)
                self.assertEqual(e.exception.rcvd.code if e.exception.rcvd else None, 1009)
        run(main())

        s, head, rest = raw_handshake(self.h.port, "/ws", b"sec-websocket-protocol: " + self.h.token.encode() + b"\r\n")
        self.assertTrue(head.startswith("HTTP/1.1 101"), head)
        s.sendall(b"\x81\x05hello")  # a text frame without a mask
        data = rest
        s.settimeout(60)
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        s.close()
        # the server ends the socket: after "opened" (if it got out first) only a close frame
        self.assertIn(b"\x88", data)


class Terminate(unittest.TestCase):
    def test_look_alikes_are_ignored_and_terminate_exits_0(self):
        with Harness(range(23120, 23130)) as h:
            async def main():
                ws, _ = await open_main(h)
                for frame in ('{"key":"TERMINATE"}', '{"key":" terminate"}', '"terminate"', "terminate",
                              '{"key":["terminate"]}', '{"data":{"key":"terminate"}}', b'{"key":"terminate"}',
                              '{"key":"terminate"', '[{"key":"terminate"}]'):
                    await ws.send(frame)
                await asyncio.wait_for(await ws.ping(), 60)  # every frame above has been read
                # and none of them ends the server, over a stretch after that
                for _ in range(10):
                    await asyncio.sleep(0.05)
                    self.assertIsNone(h.proc.poll())
                await ws.send('{"other":1,"key":"terminate","more":[1,2]}')
                self.assertEqual(await asyncio.to_thread(h.wait_exit, 60), 0)
            run(main())

    def test_terminate_sent_before_opened_arrives_is_not_lost(self):
        with Harness(range(23130, 23140)) as h:
            async def main():
                ws = await websockets.connect(h.ws_url("/ws"), subprotocols=[h.token])
                await ws.send('{"key":"terminate"}')
                self.assertEqual(await asyncio.to_thread(h.wait_exit, 60), 0)
            run(main())


class SessionSockets(unittest.TestCase):
    """Runs a login shell (SHELL=/bin/sh) in sessions to watch where output goes."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.TemporaryDirectory()
        cls.h = Harness(range(23140, 23150), env={"SHELL": "/bin/sh", "HOME": cls.home.name, "ENV": ""}).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.h.__exit__(None, None, None)
        cls.home.cleanup()

    async def start_terminal(self, session_id):
        status, _, body = await asyncio.to_thread(request, self.h, "POST", "/terminal/%s/start" % session_id,
                                                  [("content-type", "application/json")], b"{}")
        self.assertEqual(status, 204, body)

    async def read_until(self, ws, text, timeout=60):
        seen = b""
        deadline = time.monotonic() + timeout
        while text.encode() not in seen:
            frame = await asyncio.wait_for(ws.recv(), max(0.1, deadline - time.monotonic()))
            seen += frame if isinstance(frame, bytes) else frame.encode()
        return seen

    async def until_shown(self, ws, command, marker, wanted, timeout=60):
        """Types `command`, which ends by printing `marker`, until its output shows `wanted`;
        everything read on the way. A resize travels its own queue and thread, apart from the
        keystrokes, so a command typed right after it may still see the old size."""
        seen = b""
        deadline = time.monotonic() + timeout
        while wanted not in seen:
            self.assertLess(time.monotonic(), deadline, seen[-300:])
            await ws.send(command)
            seen += await self.read_until(ws, marker, max(1, deadline - time.monotonic()))
        return seen

    async def attached(self, ws, timeout=60):
        """Once the terminal's output reaches `ws`: a socket takes over after its handshake, so
        empty lines are typed until something shows there."""
        deadline = time.monotonic() + timeout
        while True:
            await ws.send("\n")
            try:
                await asyncio.wait_for(ws.recv(), 1)
                return
            except asyncio.TimeoutError:
                self.assertLess(time.monotonic(), deadline, "no output on the new socket")

    async def quiet(self, ws, seconds):
        """Everything the socket receives within `seconds`."""
        seen = b""
        try:
            while True:
                frame = await asyncio.wait_for(ws.recv(), seconds)
                seen += frame if isinstance(frame, bytes) else frame.encode()
        except (asyncio.TimeoutError, websockets.exceptions.ConnectionClosed):
            return seen

    def test_keystrokes_before_a_start_are_dropped_and_resize_takes_encoded_ids(self):
        async def main():
            main_ws, opened = await open_main(self.h)
            sid = await create_session(self.h, opened["data"]["clientId"])
            self.assertNotEqual(sid, await create_session(self.h, opened["data"]["clientId"]))
            status, _, _ = await asyncio.to_thread(request, self.h, "POST", "/resize/" + sid,
                                                   [("content-type", "application/json")], b"[10, 10]")
            self.assertEqual(status, 204)  # nothing started yet: no effect
            s = await open_session(self.h, sid)
            await s.send("echo dropped_$((40+2))\n")
            await asyncio.wait_for(await s.ping(), 60)  # the server has read (and dropped) it
            await self.start_terminal(sid)
            encoded = "".join("%%%02X" % ord(c) for c in sid)
            status, _, _ = await asyncio.to_thread(request, self.h, "POST", "/resize/" + encoded,
                                                   [("content-type", "application/json")], b"[101, 33]")
            self.assertEqual(status, 204)
            seen = await self.until_shown(s, b"stty size; echo done_$((1+1))\n", "done_2", b"33 101")
            self.assertIn(b"33 101", seen)
            self.assertNotIn(b"dropped_42", seen)
            # 0 x 0 goes through unchanged
            status, _, _ = await asyncio.to_thread(request, self.h, "POST", "/resize/" + sid,
                                                   [("content-type", "application/json")], b'{"cols":0,"rows":0}')
            self.assertEqual(status, 204)
            self.assertIn(b"0 0", await self.until_shown(s, "stty size; echo again_$((1+1))\n", "again_2", b"0 0"))
            await s.send("exit\n")
            await s.close()
            await main_ws.close()
        run(main())

    def test_a_second_session_socket_takes_over_and_keeps_the_output(self):
        async def main():
            main_ws, opened = await open_main(self.h)
            sid = await create_session(self.h, opened["data"]["clientId"])
            s1 = await open_session(self.h, sid)
            await self.start_terminal(sid)
            await s1.send("echo one_$((0+1))\n")
            await self.read_until(s1, "one_1")

            # A reload: the new socket attaches while the old one is still open.
            s2 = await open_session(self.h, sid)
            await self.attached(s2)
            await s2.send("echo two_$((1+1))\n")
            await self.read_until(s2, "two_2")
            await s1.send("echo four_$((2+2))\n")  # the old socket's keystrokes still reach the terminal
            await self.read_until(s2, "four_4")
            self.assertNotIn(b"two_2", await self.quiet(s1, 1))  # the old socket gets nothing more

            # The old socket's end leaves the new one attached.
            await s1.close()
            await asyncio.sleep(0.5)
            await s2.send("echo three_$((1+2))\n")
            await self.read_until(s2, "three_3")
            await s2.send("exit\n")
            tail = await self.read_until(s2, "\x1b[34mSession ended exit code 0\x1b[0m")
            self.assertIn(b"\x1b[34mSession ended exit code 0\x1b[0m", tail)
            await asyncio.wait_for(s2.wait_closed(), 60)  # the run's close frame, before the next socket

            # A third socket after the run still attaches (and the session stays usable).
            s3 = await open_session(self.h, sid)
            await self.start_terminal(sid)
            await s3.send("echo five_$((2+3))\n")
            await self.read_until(s3, "five_5")
            await s3.send("exit\n")
            self.assertIn(b"Session ended exit code 0", await self.read_until(s3, "Session ended exit code 0"))
            for ws in (s2, s3, main_ws):
                await ws.close()
        run(main())

if __name__ == "__main__":
    unittest.main(verbosity=2)
