"""Session creation while fifty clients run terminals at once: each client creates a session,
opens its socket, starts a short tool run and reads it to the end, again and again. The time of
each `POST /session` is printed as p50/p99 (figures only), with the whole runs' times."""
import asyncio
import collections
import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "run"))

import concurrent_runs_test as runs_at_once  # noqa: E402
import runs  # noqa: E402


def figures(label, times):
    ordered = sorted(times)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    return "%s: p50 %.1f ms, p99 %.1f ms, max %.1f ms" % (
        label, statistics.median(ordered) * 1000, p99 * 1000, ordered[-1] * 1000)


async def main(tmp, clients, each):
    with runs.Harness(range(23190, 23200), env=runs_at_once.counting_tool(tmp)) as h:
        main_ws, opened = await runs.open_main(h)
        client_id = opened["data"]["clientId"]
        reader = asyncio.create_task(runs.count_finish_reports(main_ws, collections.Counter()))
        sessions, whole = [], []

        async def client():
            for _ in range(each):
                t0 = time.monotonic()
                status, body = await runs.http_request(h, "POST", "/session", json.dumps({"clientId": client_id}).encode())
                sessions.append(time.monotonic() - t0)
                assert status == 200, (status, body)
                sid = json.loads(body)["sessionId"]
                ws = await runs.open_session(h, sid)
                status, body = await runs.http_request(h, "POST", "/run/%s/start" % sid, json.dumps({"config": sid}).encode())
                assert status == 204, (status, body)
                await runs.frames_until_close(ws)
                await ws.close()
                whole.append(time.monotonic() - t0)

        await asyncio.gather(*(client() for _ in range(clients)))
        print("%d clients at once, %d runs each; load average %s" % (clients, each, os.getloadavg()))
        print(figures("POST /session", sessions))
        print(figures("whole run", whole))
        await main_ws.close()
        await reader


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        asyncio.run(main(tmp, int(os.environ.get("CLIENTS", "50")), int(os.environ.get("RUNS", "10"))))
