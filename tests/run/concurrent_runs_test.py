"""A thousand runs at once, each with its own session, socket, start and finish report, all
complete with every byte of their output in order; before them, the time to create a session
with fifty clients at once is printed (figures only).

The runs begin together: a thousand connections arrive at the listener within a moment, each
socket's handshake carrying the token only in its subprotocol, so none of them may be taken
for a peer that has not shown the token, and none may wait on a full listen queue.

CONCURRENT_RUNS sets the number of runs (default 1000).
"""
import asyncio
import collections
import json
import os
import resource
import statistics
import tempfile
import time

import runs
import websockets

RUNS = int(os.environ.get("CONCURRENT_RUNS", "1000"))
LINES = 20
TIMEOUT = 120


def counting_tool(tmp):
    bin_dir = os.path.join(tmp, "bin")
    os.makedirs(bin_dir)
    path = os.path.join(bin_dir, "velmot")
    with open(path, "w") as f:
        # Called as `velmot run -p FILE`, FILE holding the run's config (a JSON text).
        f.write('#!/bin/sh\nc=$(cat "$3")\ni=0\nwhile [ $i -lt %d ]; do echo "line $i of $c"; i=$((i+1)); done\n'
                % LINES)
    os.chmod(path, 0o755)
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    return {"PATH": bin_dir + ":/usr/bin:/bin", "HOME": home}


def expected_output(config):
    # The terminal turns each line feed into a carriage return and a line feed.
    return b"".join(b"line %d of \"%s\"\r\n" % (i, config.encode()) for i in range(LINES))


async def session_times(h, client_id, clients=50, each=10):
    times = []

    async def client():
        for _ in range(each):
            t0 = time.monotonic()
            status, body = await runs.http_request(h, "POST", "/session", json.dumps({"clientId": client_id}).encode())
            times.append(time.monotonic() - t0)
            assert status == 200, (status, body)

    await asyncio.gather(*(client() for _ in range(clients)))
    ordered = sorted(times)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    print("session creation, %d clients at once, %d each: p50 %.1f ms, p99 %.1f ms, max %.1f ms"
          % (clients, each, statistics.median(ordered) * 1000, p99 * 1000, ordered[-1] * 1000))


async def one_run(h, client_id, failures):
    status, body = await runs.http_request(h, "POST", "/session", json.dumps({"clientId": client_id}).encode())
    assert status == 200, (status, body)
    sid = json.loads(body)["sessionId"]
    ws = await websockets.connect(h.ws_url("/ws/session/" + sid), subprotocols=[h.token], open_timeout=TIMEOUT)
    # The run's config is its session id, which the tool prints: every run's output is its own.
    status, body = await runs.http_request(h, "POST", "/run/%s/start" % sid, json.dumps({"config": sid}).encode())
    assert status == 204, (status, body)
    frames = await runs.frames_of_run(ws, sid, failures, TIMEOUT)
    if frames is None:
        return sid
    texts = [data for _, kind, data in frames if kind == "text"]
    if runs.output(frames) != expected_output(sid) or texts != [runs.exit_text(0)] or frames[-1][1] != "close":
        failures.append((sid, frames))
    return sid


async def main(tmp):
    # Three descriptors per run on this side, and as many on the server's (which inherits this).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * RUNS + 256)), hard))
    with runs.Harness(runs.free_port(52340, 30), env=counting_tool(tmp)) as h:
        main_ws, opened = await runs.open_main(h)
        client_id = opened["data"]["clientId"]
        await session_times(h, client_id)

        reports = collections.Counter()
        reader = asyncio.create_task(runs.count_finish_reports(main_ws, reports))
        failures = []
        t0 = time.monotonic()
        sids = await asyncio.gather(*(one_run(h, client_id, failures) for _ in range(RUNS)))
        took = time.monotonic() - t0
        missing, twice = await runs.settle_finish_reports(main_ws, reader, reports, sids, TIMEOUT)
        print("%d runs at once in %.1f s: %d with output missing or out of order, %d without a finish report, "
              "%d with more than one" % (len(sids), took, len(failures), len(missing), len(twice)))
        for sid, frames in failures[:3]:
            print("failed: session %s frames %r" % (sid, frames))
        assert len(set(sids)) == RUNS and not failures and not missing and not twice
    print("ok a thousand runs at once all complete")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        asyncio.run(main(tmp))
