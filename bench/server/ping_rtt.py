"""Keepalive round trips of an idle session socket while something else loads the server.

    ping_rtt.py PORT TOKEN [INTERVAL_S]    (run it with Debian's /usr/bin/python3)

Opens a main socket, creates a session, attaches its socket and sends a ping on it every
INTERVAL_S seconds (0.1 by default), each awaited without a time limit, until standard input
closes or SIGINT/SIGTERM arrives; then prints the round trips (count, p50, p99, max, how many
took over a second) and whether any socket ended. Pin it to a free core (taskset) to measure
the server rather than this client.
"""
import asyncio
import json
import signal
import statistics
import sys
import time
import urllib.request

import websockets


async def main(port, token, interval):
    base = "ws://localhost:%d" % port
    main_ws = await websockets.connect(base + "/ws", subprotocols=[token], ping_interval=None, open_timeout=120)
    opened = json.loads(await main_ws.recv())
    req = urllib.request.Request("http://localhost:%d/session" % port, method="POST",
                                 data=json.dumps({"clientId": opened["data"]["clientId"]}).encode(),
                                 headers={"authorization": token, "content-type": "application/json"})
    sid = json.loads(await asyncio.to_thread(lambda: urllib.request.urlopen(req, timeout=120).read()))["sessionId"]
    ws = await websockets.connect(base + "/ws/session/" + sid, subprotocols=[token], ping_interval=None,
                                  open_timeout=120)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    loop.add_reader(sys.stdin.fileno(), lambda: stop.set() if not sys.stdin.buffer.read1(1) else None)
    print("pinging session %s every %.2f s" % (sid, interval), flush=True)
    rtts, ended = [], None
    t_start = time.monotonic()
    while not stop.is_set():
        t0 = time.monotonic()
        try:
            pong = await ws.ping()
            await pong
        except websockets.ConnectionClosed as e:
            ended = "session socket ended after %.1f s: %s" % (time.monotonic() - t_start, e)
            break
        rtts.append(time.monotonic() - t0)
        try:
            await asyncio.wait_for(stop.wait(), max(0.0, interval - (time.monotonic() - t0)))
        except asyncio.TimeoutError:
            pass
    ordered = sorted(rtts) or [0.0]
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    print("pings %d in %.1f s: p50 %.1f ms, p99 %.1f ms, max %.1f ms, %d over 1 s; %s" % (
        len(rtts), time.monotonic() - t_start, statistics.median(ordered) * 1000, p99 * 1000, ordered[-1] * 1000,
        sum(1 for r in rtts if r > 1.0), ended or "no socket ended"), flush=True)
    await ws.close()
    await main_ws.close()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), sys.argv[2], float(sys.argv[3]) if len(sys.argv) > 3 else 0.1))
