"""Terminal runs against the headless server: the fake tool on PATH, a run's frames and report.

    free_port(first, count) -> the first port of the range that nobody listens on (the same
        test may run in several build trees at once)

    tool_env(tmp) -> env for Harness: the fake tool as the only velmot on PATH, HOME in tmp
    await start(h, command, session_id, body) -> (status, headers, body bytes)
    await frames_until_close(ws, since=None) -> [(seconds, kind, data)], kind "binary" | "text" | "close";
        seconds since `since` (a time.monotonic() stamp), or since the call
    await frames_of_run(ws, sid, failures, timeout=60) -> those frames, or None with the run noted
        in failures when neither output nor a close came in time; closes the socket
    await next_report(main_ws) -> the next finish report as (text, dict)
    exit_text(code) -> the exit text as the session socket carries it
    await http_request(h, method, path, body=b"") -> (status, body bytes): one request with the
        token, on a connection of its own (asyncio streams, so thousands can wait at once)
    start_bytes(h, method, path, body) -> that request's bytes; await read_response(reader)
    await count_finish_reports(main_ws, counter) -> until the socket closes, counts each
        successful finish report in counter[session id] (a failed one fails the task)
    await settle_finish_reports(main_ws, counting_task, counter, sids, timeout) -> (missing, twice):
        waits for a report of every session, however late, then closes the main socket; the
        sessions without a report and those with more than one
    rss_kib(pid) -> the resident size of a process, from /proc
"""
import asyncio
import json
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server"))

import websockets  # noqa: E402
from harness import Harness, create_session, header, open_main, open_session, request  # noqa: E402,F401

FIXTURE = os.path.join(HERE, "..", "fixtures", "velmot")
RAW_TIMEOUT = 60


def free_port(first, count):
    for port in range(first, first + count):
        try:
            for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
                with socket.socket(family, socket.SOCK_STREAM) as s:
                    s.bind((address, port))
            return port
        except OSError as e:
            if e.errno == 99 and family == socket.AF_INET6:  # no IPv6 loopback here
                return port
    raise AssertionError("no free port in %d-%d" % (first, first + count - 1))


def tool_env(tmp, extra=None):
    bin_dir = os.path.join(tmp, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    link = os.path.join(bin_dir, "velmot")
    if not os.path.exists(link):
        os.symlink(os.path.abspath(FIXTURE), link)
    home = os.path.join(tmp, "home")
    os.makedirs(home, exist_ok=True)
    env = {"PATH": bin_dir + ":/usr/bin:/bin", "HOME": home, "TMPDIR": os.path.join(tmp, "tmp"),
           "FAKE_VELMOT_CONTROL": os.path.join(tmp, "control.json")}
    env.update(extra or {})
    return env


def control(env, **settings):
    with open(env["FAKE_VELMOT_CONTROL"], "w") as f:
        json.dump(settings, f)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def exit_text(code):
    return "\x1b[34mSession ended exit code %d\x1b[0m" % code


async def start(h, command, session_id, body):
    raw = body if isinstance(body, bytes) else json.dumps(body).encode()
    return await asyncio.to_thread(request, h, "POST", "/%s/%s/start" % (command, session_id),
                                   [("content-type", "application/json")], raw)


async def frames_until_close(ws, timeout=60, since=None):
    frames = []
    t0 = time.monotonic() if since is None else since
    try:
        while True:
            message = await asyncio.wait_for(ws.recv(), timeout)
            kind = "binary" if isinstance(message, bytes) else "text"
            frames.append((time.monotonic() - t0, kind, message))
    except websockets.ConnectionClosed:
        frames.append((time.monotonic() - t0, "close", ws.close_code))
    return frames


async def frames_of_run(ws, sid, failures, timeout=60):
    """A session socket's frames until its close, or None when neither came within timeout (the
    run is then noted in failures); the socket is closed either way."""
    try:
        return await frames_until_close(ws, timeout)
    except asyncio.TimeoutError:
        failures.append((sid, "neither output nor a close within %d s" % timeout))
        return None
    finally:
        await ws.close()


def output(frames):
    return b"".join(data for _, kind, data in frames if kind == "binary")


async def read_until(ws, needle, seen=b"", timeout=120):
    """The terminal output read from `ws`, after `seen`, once it holds `needle` (each frame
    awaited at most `timeout` seconds)."""
    while needle not in seen:
        message = await asyncio.wait_for(ws.recv(), timeout)
        if isinstance(message, bytes):
            seen += message
    return seen


async def next_report(main_ws, timeout=60):
    text = await asyncio.wait_for(main_ws.recv(), timeout)
    return text, json.loads(text)


async def http_request(h, method, path, body=b""):
    """One request on a connection of its own: (status, body)."""
    reader, writer = await asyncio.open_connection("localhost", h.port)
    try:
        writer.write(start_bytes(h, method, path, body))
        return await read_response(reader)
    finally:
        writer.close()


def start_bytes(h, method, path, body):
    head = ("%s %s HTTP/1.1\r\nhost: localhost\r\nauthorization: %s\r\ncontent-type: application/json\r\n"
            "content-length: %d\r\nconnection: close\r\n\r\n" % (method, path, h.token, len(body)))
    return head.encode() + body


async def read_response(reader):
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), RAW_TIMEOUT)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    body = await asyncio.wait_for(reader.readexactly(length), RAW_TIMEOUT) if length else b""
    return status, body


async def count_finish_reports(main_ws, reports):
    try:
        async for text in main_ws:
            report = json.loads(text)
            if report.get("key", "").startswith("finish:"):
                reports[report["key"][len("finish:"):]] += 1
                assert report["success"] is True, report
    except websockets.ConnectionClosed:
        pass


async def settle_finish_reports(main_ws, reader, reports, sids, timeout):
    for _ in range(int(timeout * 10)):
        if all(reports[sid] for sid in sids):
            break
        await asyncio.sleep(0.1)
    await main_ws.close()
    await reader
    return [sid for sid in sids if reports[sid] == 0], [sid for sid in sids if reports[sid] > 1]
