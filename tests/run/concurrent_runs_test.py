"""A thousand runs at once, each with its own session, socket, start and finish report, all
complete with every byte of their output in order; before them, the time to create a session
with fifty clients at once is printed (figures only).

The runs begin together: a thousand connections arrive at the listener within a moment, each
socket's handshake carrying the token only in its subprotocol, so none of them may be taken
for a peer that has not shown the token, and none may wait on a full listen queue.

The runs are shared among a few client processes, each with a main socket of its own, so that
on a small busy machine one Python process is not what falls behind: a client that cannot read
its sockets misses the server's answers to its own keepalive pings, and ends the connections
itself. Throughout, another process pings an idle session socket every 100 ms; its round trips
are printed (figures only), and its socket, like every other, must not end.

CONCURRENT_RUNS sets the number of runs (default 1000), CONCURRENT_RUNS_CLIENTS the number of
client processes (default 4), CONCURRENT_RUNS_PING_INTERVAL the clients' keepalive interval in
seconds (default python3-websockets' own, 20 s, with its 20 s time-out), and
CONCURRENT_RUNS_PINGER_CPU a CPU to pin the pinging process to (for measuring the server).
"""
import asyncio
import collections
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import runs
import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
PINGER = os.path.join(HERE, "..", "..", "bench", "server", "ping_rtt.py")
RUNS = int(os.environ.get("CONCURRENT_RUNS", "1000"))
CLIENTS = int(os.environ.get("CONCURRENT_RUNS_CLIENTS", "4"))
PING_INTERVAL = os.environ.get("CONCURRENT_RUNS_PING_INTERVAL")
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
    # The runs' directories go in our folder too: a run removes its directory after its finish
    # report, and the server is stopped once the last report is in (on two busy cores, hundreds
    # of the thousand were still left in the system's temporary directory).
    tmpdir = os.path.join(tmp, "tmp")
    os.makedirs(tmpdir)
    return {"PATH": bin_dir + ":/usr/bin:/bin", "HOME": home, "TMPDIR": tmpdir}


def expected_output(config):
    # The terminal turns each line feed into a carriage return and a line feed.
    return b"".join(b"line %d of \"%s\"\r\n" % (i, config.encode()) for i in range(LINES))


def keepalive():
    return {} if PING_INTERVAL is None else {"ping_interval": float(PING_INTERVAL)}


def raise_open_files(count):
    # Three descriptors per run on this side, and as many on the server's (which inherits this).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * count + 256)), hard))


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
    ws = await websockets.connect(h.ws_url("/ws/session/" + sid), subprotocols=[h.token], open_timeout=TIMEOUT,
                                  **keepalive())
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


class Server:
    """What a client process needs to know of the harness."""

    def __init__(self, port, token):
        self.port, self.token = port, token

    def ws_url(self, path):
        return "ws://localhost:%d%s" % (self.port, path)


async def client_process(port, token, count):
    """One client process's share of the runs: answers its outcome (printed as one JSON line)."""
    h = Server(port, token)
    main_ws = await websockets.connect(h.ws_url("/ws"), subprotocols=[token], open_timeout=TIMEOUT, **keepalive())
    client_id = json.loads(await asyncio.wait_for(main_ws.recv(), TIMEOUT))["data"]["clientId"]
    reports = collections.Counter()
    reader = asyncio.create_task(runs.count_finish_reports(main_ws, reports))
    failures = []
    sids = await asyncio.gather(*(one_run(h, client_id, failures) for _ in range(count)))
    for _ in range(TIMEOUT * 10):
        if all(reports[sid] for sid in sids) or main_ws.closed:
            break
        await asyncio.sleep(0.1)
    main_ended = main_ws.close_code if main_ws.closed else None
    await main_ws.close()
    await reader
    return {"sids": sids, "failures": [[sid, repr(frames)] for sid, frames in failures],
            "missing": [sid for sid in sids if reports[sid] == 0], "twice": [sid for sid in sids if reports[sid] > 1],
            "main_ended": main_ended}


def start_pinger(h):
    command = ["/usr/bin/python3", "-u", PINGER, str(h.port), h.token, "0.1"]
    if os.environ.get("CONCURRENT_RUNS_PINGER_CPU"):
        command = ["taskset", "-c", os.environ["CONCURRENT_RUNS_PINGER_CPU"]] + command
    pinger = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert pinger.stdout.readline().startswith("pinging session"), "the pinger did not start"
    return pinger


def stop_pinger(pinger):
    out, _ = pinger.communicate(timeout=TIMEOUT)  # closing its input stops it
    assert pinger.returncode == 0, pinger.returncode
    return out.strip()


async def main(tmp):
    raise_open_files(RUNS)
    with runs.Harness(runs.free_port(52340, 30), env=counting_tool(tmp)) as h:
        main_ws, opened = await runs.open_main(h)
        await session_times(h, opened["data"]["clientId"])
        await main_ws.close()

        pinger = start_pinger(h)
        shares = [RUNS // CLIENTS + (1 if i < RUNS % CLIENTS else 0) for i in range(CLIENTS)]
        t0 = time.monotonic()
        clients = [subprocess.Popen(["/usr/bin/python3", "-u", os.path.abspath(__file__), "client", str(h.port),
                                     h.token, str(share)], stdout=subprocess.PIPE, text=True) for share in shares]
        outcomes = []
        for client in clients:
            out, _ = client.communicate(timeout=4 * TIMEOUT)
            assert client.returncode == 0, "a client process failed: %r" % out[-2000:]
            outcomes.append(json.loads(out.strip().splitlines()[-1]))
        took = time.monotonic() - t0
        pings = stop_pinger(pinger)

        sids = [sid for o in outcomes for sid in o["sids"]]
        failures = [f for o in outcomes for f in o["failures"]]
        missing = [sid for o in outcomes for sid in o["missing"]]
        twice = [sid for o in outcomes for sid in o["twice"]]
        main_ended = [o["main_ended"] for o in outcomes if o["main_ended"] is not None]
        print("%d runs at once from %d client processes in %.1f s: %d with output missing or out of order, "
              "%d without a finish report, %d with more than one; main sockets ended early: %r"
              % (len(sids), CLIENTS, took, len(failures), len(missing), len(twice), main_ended))
        print("idle session socket, " + pings)
        for sid, frames in failures[:3]:
            print("failed: session %s frames %s" % (sid, frames))
        assert len(set(sids)) == RUNS and not failures and not missing and not twice and not main_ended
        assert "no socket ended" in pings, pings
    print("ok a thousand runs at once all complete")


if __name__ == "__main__":
    if sys.argv[1:2] == ["client"]:
        raise_open_files(int(sys.argv[4]))
        print(json.dumps(asyncio.run(client_process(int(sys.argv[2]), sys.argv[3], int(sys.argv[4])))))
    else:
        with tempfile.TemporaryDirectory() as tmp:
            asyncio.run(main(tmp))
