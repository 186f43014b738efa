"""What a peer may hold of the local server: time limits on requests and quiet sockets, the
bound on connections that have not shown the token, and heads or bodies that cannot be read
safely. The harness runs with shortened limits (see tests/server-harness/main.cpp)."""
import asyncio
import collections
import os
import resource
import select
import socket
import sys
import time
import unittest

import websockets

sys.path.insert(0, os.path.dirname(__file__))
from harness import Harness, open_main, request  # noqa: E402

LIMIT_MS = 1000
PINGED_LIMIT_MS = 6000  # a ping after 3 s of quiet, answered within 3 s


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 240))  # a whole test, on a machine that may be very busy


def read_until_closed(s, timeout=60):
    """Everything the server sends until it closes the connection; None if it never does."""
    s.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk
    except socket.timeout:
        return None
    except ConnectionResetError:
        return data


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class TimeLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Harness(range(23160, 23170), env={"SERVER_HARNESS_TIME_LIMIT_MS": str(LIMIT_MS),
                                                   "SERVER_HARNESS_IDLE_LIMIT_MS": str(LIMIT_MS)}).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.h.__exit__(None, None, None)

    def connect(self):
        return socket.create_connection(("localhost", self.h.port), timeout=60)

    def test_a_request_that_never_ends_is_closed_after_the_limit(self):
        for sent in (b"", b"G", b"POST /session HTTP/1.1\r\nhost: x\r\n",
                     b"POST /session HTTP/1.1\r\nhost: x\r\nauthorization: " + self.h.token.encode() +
                     b"\r\ncontent-type: application/json\r\ncontent-length: 100\r\n\r\n{\"clientId\""):
            # Stamped before connecting: the server's limit cannot start before the connection
            # exists, so the time measured from here is never shorter than the limit itself.
            t0 = time.monotonic()
            with self.connect() as s:
                s.sendall(sent)
                got = read_until_closed(s)
                self.assertIsNotNone(got, sent)
                self.assertGreaterEqual(time.monotonic() - t0, LIMIT_MS / 1000 * 0.8, sent)
                self.assertEqual(got, b"", sent)  # closed without an answer

    def test_the_limit_starts_again_for_each_request_of_a_kept_alive_connection(self):
        # Each gap must stay within the limit, which a busy machine may not grant: a round whose
        # gap came too near it (measured from before the previous request went out, which the
        # server's restart of the limit cannot precede) proves nothing and is tried again.
        for _ in range(20):
            last = time.monotonic()
            with self.connect() as s:
                for _ in range(3):
                    time.sleep(LIMIT_MS / 1000 * 0.6)  # each wait alone is within the limit
                    sent = time.monotonic()
                    s.sendall(b"GET /nothing HTTP/1.1\r\nhost: x\r\nauthorization: " + self.h.token.encode() + b"\r\n\r\n")
                    if time.monotonic() - last >= LIMIT_MS / 1000 * 0.8:
                        break
                    last = sent
                    self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 404 "))
                else:
                    self.assertEqual(read_until_closed(s), b"")  # then idle: closed
                    return
        self.fail("no round kept its gaps within the limit")

    def test_a_quiet_dashboard_socket_answering_pings_stays_open(self):
        # The server pings a quiet socket every half limit and closes it when a ping has gone
        # unanswered for one more half. A busy machine may keep this client from answering
        # within the shortened second of the other tests, so this socket gets a server of its
        # own whose limit leaves any client time to answer. Each ping after the first shows
        # that the pong before it counted; three pings is more than a whole limit of quiet.
        pinged = asyncio.Queue()

        class Counting(websockets.WebSocketClientProtocol):
            async def pong(self, data=b""):
                await super().pong(data)
                pinged.put_nowait(time.monotonic())

        async def main(h):
            main_ws, opened = await open_main(h, create_protocol=Counting, ping_interval=None)
            quiet_since = time.monotonic()
            for _ in range(3):  # nothing sent by either side but pings
                await asyncio.wait_for(pinged.get(), PINGED_LIMIT_MS / 1000 * 4)
            self.assertGreater(time.monotonic() - quiet_since, PINGED_LIMIT_MS / 1000)
            self.assertTrue(main_ws.open)
            await asyncio.wait_for(await main_ws.ping(), 60)
            # and it still carries what the server sends
            await main_ws.send('{"key":"not terminate"}')
            await asyncio.wait_for(await main_ws.ping(), 60)
            await main_ws.close()
        with Harness(range(23160, 23170), env={"SERVER_HARNESS_IDLE_LIMIT_MS": str(PINGED_LIMIT_MS)}) as h:
            run(main(h))

    def test_a_socket_that_answers_no_ping_is_closed(self):
        s = self.connect()
        s.sendall(b"GET /ws HTTP/1.1\r\nhost: localhost\r\nconnection: Upgrade\r\nupgrade: websocket\r\n"
                  b"sec-websocket-version: 13\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  b"sec-websocket-protocol: " + self.h.token.encode() + b"\r\n\r\n")
        got = read_until_closed(s)
        s.close()
        self.assertIsNotNone(got)
        self.assertTrue(got.startswith(b"HTTP/1.1 101 "), got[:40])
        self.assertIn(b"\x89\x00", got)  # the server's ping, never answered


class Malformed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Harness(range(23170, 23180)).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.h.__exit__(None, None, None)

    def exchange(self, raw):
        with socket.create_connection(("localhost", self.h.port), timeout=60) as s:
            s.sendall(raw)
            # Well inside the server's 30 s request limit, so that a connection held instead of
            # answered shows.
            return read_until_closed(s, timeout=25)

    def test_a_head_with_bare_line_feeds_is_refused_at_once(self):
        for head in (b"GET /ws HTTP/1.1\nhost: x\n\n", b"GET /ws HTTP/1.1\r\nhost: x\n\r\n",
                     b"GET /ws HTTP/1.1\r\nhost: x\r\n\n"):
            got = self.exchange(head)
            self.assertIsNotNone(got, head)  # answered and closed, not held
            self.assertTrue(got.startswith(b"HTTP/1.1 400 "), (head, got))

    def test_folded_head_lines_are_refused_and_the_connection_closed(self):
        # Folded, the token check would read one value and the parser another; refused either way,
        # and what follows on the connection is not read as a request.
        token = self.h.token.encode()
        pipelined = b"GET /nothing HTTP/1.1\r\nhost: x\r\nauthorization: " + token + b"\r\n\r\n"
        for head in (b"GET /nothing HTTP/1.1\r\nauthorization: " + token + b"\r\n  EXTRA\r\nhost: x\r\n\r\n",
                     b"GET /nothing HTTP/1.1\r\nhost: x\r\nauthorization: " + token + b"\r\n\tEXTRA\r\n\r\n",
                     b"GET /nothing HTTP/1.1\r\n host: x\r\nauthorization: " + token + b"\r\n\r\n",
                     b" GET /nothing HTTP/1.1\r\nhost: x\r\nauthorization: " + token + b"\r\n\r\n"):
            got = self.exchange(head + pipelined)
            self.assertIsNotNone(got, head)
            self.assertTrue(got.startswith(b"HTTP/1.1 400 "), (head, got))
            self.assertEqual(got.count(b"HTTP/1.1 "), 1, (head, got))

    def test_any_transfer_encoding_but_one_chunked_is_refused_and_the_connection_closed(self):
        token = self.h.token.encode()
        smuggled = b"POST /session HTTP/1.1\r\nhost: x\r\nauthorization: " + token + \
            b"\r\ncontent-type: application/json\r\ncontent-length: 3\r\n\r\n{}\n"
        head = b"POST /session HTTP/1.1\r\nhost: x\r\nauthorization: " + token + b"\r\ncontent-type: application/json\r\n"
        body = b"10\r\n{\"clientId\":\"a\"}\r\n0\r\n\r\n"
        for codings in ([b"chunked, identity"], [b"gzip"], [b"chunked", b"identity"], [b"chunked, chunked"],
                        [b"chunked", b"chunked"], [b"gzip, chunked"], [b"identity, Chunked"],
                        [b"chunked\r\n , identity"], [b""], [b"chunked;q=1"]):
            got = self.exchange(head + b"".join(b"transfer-encoding: " + c + b"\r\n" for c in codings) + b"\r\n" +
                                body + smuggled)
            self.assertIsNotNone(got, codings)  # answered and closed, not held
            self.assertTrue(got.startswith(b"HTTP/1.1 400 "), (codings, got))
            self.assertEqual(got.count(b"HTTP/1.1 "), 1, (codings, got))  # nothing after the head is a request
        # Exactly one chunked coding, in any case and with empty list elements, is read as chunked,
        # and the next request on the connection is answered.
        for coding in (b"chunked", b"CHUNKED", b", chunked ,"):
            got = self.exchange(head + b"transfer-encoding: " + coding + b"\r\n\r\n" + body +
                                b"GET /nothing HTTP/1.1\r\nhost: x\r\nauthorization: " + token +
                                b"\r\nconnection: close\r\n\r\n")
            self.assertTrue(got.startswith(b"HTTP/1.1 400 "), (coding, got))
            self.assertIn(b"Invalid connection id", got)
            self.assertIn(b"HTTP/1.1 404 ", got)


class UnadmittedBound(unittest.TestCase):
    BOUND = 128  # ServeOptions::max_unadmitted, which the harness leaves as it is

    def test_half_heads_without_the_token_stay_within_the_bound_oldest_refused_first(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        count = 2000
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 512)), hard))
        # The request limit far off: only the bound can let the oldest go within this test.
        with Harness(range(23180, 23190), env={"SERVER_HARNESS_TIME_LIMIT_MS": "600000"}) as h:
            pid = h.proc.pid
            # A dashboard connection that has shown the token is not among those refused.
            admitted = socket.create_connection(("localhost", h.port), timeout=60)
            admitted.sendall(b"GET /nothing HTTP/1.1\r\nhost: x\r\nauthorization: " + h.token.encode() + b"\r\n\r\n")
            self.assertTrue(admitted.recv(4096).startswith(b"HTTP/1.1 404 "))
            time.sleep(0.3)
            rss0, fds0 = rss_kib(pid), fd_count(pid)
            half = b"POST /session HTTP/1.1\r\nhost: x\r\nx-filler: " + b"a" * (60 * 1024)
            # Which connections the server has let go, in the order it did so (a refused one reads
            # as closed: readable, with nothing to read).
            poller = select.epoll()
            conns, index_of, let_go = [], {}, []
            rss_peak, fds_peak = rss0, fds0

            def collect(timeout):
                for fd, _ in poller.poll(timeout):
                    poller.unregister(fd)
                    let_go.append(index_of[fd])

            for i in range(count):
                s = socket.create_connection(("localhost", h.port), timeout=60)
                s.sendall(half)
                conns.append(s)
                index_of[s.fileno()] = i
                poller.register(s, select.EPOLLIN | select.EPOLLRDHUP)
                # Past the bound, every connection that has sent bytes lets exactly one other go.
                # The next one is sent only once that has happened, so the server has read each
                # connection before the next exists, however busy the machine: a connection that
                # has sent nothing is not counted against the bound, and one accepted but not yet
                # read would otherwise be a descriptor more that only the machine's speed limits.
                expected = max(0, i + 1 - self.BOUND)
                deadline = time.monotonic() + 60
                while len(let_go) < expected and time.monotonic() < deadline:
                    collect(1.0)
                collect(0)
                self.assertEqual(len(let_go), expected,
                                 "%d connections with half a head: %d let go" % (i + 1, len(let_go)))
                if i % 50 == 49 or i >= count - 3:
                    rss_peak, fds_peak = max(rss_peak, rss_kib(pid)), max(fds_peak, fd_count(pid))
            print("%d half-heads of 60 KiB: server RSS %d -> %d KiB (peak), descriptors %d -> %d (peak)"
                  % (count, rss0, rss_peak, fds0, fds_peak))
            # Oldest first. The first BOUND + 1 were sent before any had to go, so the server may
            # have read them in any order; each later one was listed after all before it.
            first = self.BOUND + 1
            self.assertEqual(sorted(let_go[:first]), list(range(first)))
            self.assertEqual(let_go[first:], list(range(first, count - self.BOUND)))
            for i in let_go[:first] + let_go[-3:]:
                self.assertEqual(read_until_closed(conns[i]), b"")
            # The newest BOUND are still waiting for their limit.
            collect(0)
            self.assertEqual(len(let_go), count - self.BOUND)
            conns[-1].setblocking(False)
            with self.assertRaises(BlockingIOError):
                conns[-1].recv(1)
            # The listed connections, the one being let go and the server's own: nothing that
            # grows with the count.
            self.assertLess(fds_peak - fds0, self.BOUND + 64)
            self.assertLess(rss_peak - rss0, 64 * 1024)
            # The admitted connection still works, and so does a new one with the token.
            admitted.sendall(b"GET /nothing HTTP/1.1\r\nhost: x\r\nauthorization: " + h.token.encode() + b"\r\n\r\n")
            self.assertTrue(admitted.recv(4096).startswith(b"HTTP/1.1 404 "))
            status, _, _ = request(h, "GET", "/nothing")
            self.assertEqual(status, 404)
            poller.close()
            for s in conns:
                s.close()
            admitted.close()


class ConnectionBound(unittest.TestCase):
    # The server raises its soft descriptor limit to the hard one and holds three quarters of it
    # in connections; an eighth more may each have one plain request answered.
    SOFT, HARD = 256, 512
    HELD, EXTRA = 384, 64

    def test_past_the_bound_sockets_get_503_and_the_dashboard_still_gets_in(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, self.HELD + 1024)), hard))

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.SOFT, self.HARD))

        async def status_of_socket(h):
            try:
                ws = await websockets.connect(h.ws_url("/ws"), subprotocols=[h.token], open_timeout=30)
            except websockets.InvalidStatusCode as e:
                return e.status_code
            await ws.close()
            return 101

        async def dashboard_request(h):
            reader, writer = await asyncio.open_connection("localhost", h.port)
            try:
                writer.write(b"GET /nothing HTTP/1.1\r\nhost: x\r\nauthorization: " + h.token.encode() + b"\r\n\r\n")
                return (await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)).split(b" ")[1]
            finally:
                writer.close()

        async def main(h):
            with open("/proc/%d/limits" % h.proc.pid) as f:
                files = [line.split()[3:5] for line in f if line.startswith("Max open files")][0]
            self.assertEqual(files, [str(self.HARD)] * 2)
            # Sockets with the token, held open, up to the bound.
            held = []
            while len(held) <= self.HELD:
                try:
                    held.append(await websockets.connect(h.ws_url("/ws"), subprotocols=[h.token]))
                except websockets.InvalidStatusCode as e:
                    self.assertEqual(e.status_code, 503)
                    break
            self.assertGreater(len(held), self.HELD - 16)
            self.assertLessEqual(len(held), self.HELD)
            # Thousands more, a few dozen at a time, all get 503; the dashboard's own requests in the
            # middle of them get their answers.
            gate = asyncio.Semaphore(self.EXTRA // 2)

            async def one():
                async with gate:
                    return await status_of_socket(h)

            flood = [asyncio.ensure_future(one()) for _ in range(3000)]
            answers = []
            while not all(f.done() for f in flood):
                answers.append(await dashboard_request(h))
            statuses = [f.result() for f in flood]
            # A burst of them at once, past the extras as well: 503 too.
            statuses += await asyncio.gather(*(status_of_socket(h) for _ in range(300)))
            print("%d sockets held; %d more: %s; the dashboard's %d requests: %s; server descriptors %d"
                  % (len(held), len(statuses), dict(collections.Counter(statuses)), len(answers),
                     dict(collections.Counter(answers)), fd_count(h.proc.pid)))
            self.assertEqual(set(statuses), {503})
            self.assertGreater(len(answers), 0)
            self.assertEqual(set(answers), {b"404"})
            # With the held sockets gone, sockets open again.
            for ws in held:
                await ws.close()
            for _ in range(300):
                if await status_of_socket(h) == 101:
                    break
                await asyncio.sleep(0.1)
            self.assertEqual(await status_of_socket(h), 101)

        with Harness(range(23180, 23190), preexec_fn=low_limit) as h:
            run(main(h))


if __name__ == "__main__":
    unittest.main(verbosity=2)
