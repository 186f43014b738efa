"""Terminal runs against the headless server: the fake tool on PATH, a run's frames and report.

    free_port(first, count) -> the first port of the range that nobody listens on (the same
        test may run in several build trees at once)

    tool_env(tmp) -> env for Harness: the fake tool as the only velmot on PATH, HOME in tmp
    await start(h, command, session_id, body) -> (status, headers, body bytes)
    await frames_until_close(ws, since=None) -> [(seconds, kind, data)], kind "binary" | "text" | "close";
        seconds since `since` (a time.monotonic() stamp), or since the call
    await next_report(main_ws) -> the next finish report as (text, dict)
    exit_text(code) -> the exit text as the session socket carries it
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


def output(frames):
    return b"".join(data for _, kind, data in frames if kind == "binary")


async def next_report(main_ws, timeout=60):
    text = await asyncio.wait_for(main_ws.recv(), timeout)
    return text, json.loads(text)
