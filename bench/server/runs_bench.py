"""Per-run time over many sequential runs, each in a fresh session (create, attach, start
`test`, read to the close frame and the finish report). A run that leaves anything behind makes
later runs slower, so the first and the last hundred are compared; the server's threads and
descriptors are printed too. Figures only."""
import asyncio
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "run"))

import runs  # noqa: E402


def counts(pid):
    return len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid))


def figures(label, times):
    ordered = sorted(times)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    return "%s: p50 %.1f ms, p99 %.1f ms, mean %.1f ms" % (
        label, statistics.median(ordered) * 1000, p99 * 1000, statistics.mean(ordered) * 1000)


async def main(tmp, total):
    env = runs.tool_env(tmp)
    runs.control(env)
    with runs.Harness(range(23190, 23200), env=env) as h:
        main_ws, opened = await runs.open_main(h)
        client_id = opened["data"]["clientId"]
        start = counts(h.proc.pid)
        times = []
        for i in range(total):
            t0 = time.monotonic()
            sid = await runs.create_session(h, client_id)
            ws = await runs.open_session(h, sid)
            status, _, _ = await runs.start(h, "test", sid, {})
            assert status == 204, status
            frames = await runs.frames_until_close(ws)
            assert frames[-2][2] == runs.exit_text(0), frames[-3:]
            await runs.next_report(main_ws)
            await ws.close()
            times.append(time.monotonic() - t0)
            if (i + 1) % 500 == 0:
                print("after %d runs: threads %d, descriptors %d" % ((i + 1,) + counts(h.proc.pid)))
        end = counts(h.proc.pid)
        first, last = times[:100], times[-100:]
        print("%d runs; threads %d -> %d, descriptors %d -> %d (pool threads idle for 10 s end later)"
              % (total, start[0], end[0], start[1], end[1]))
        print(figures("first 100", first))
        print(figures("last 100", last))
        print("last/first p50 ratio %.2f" % (statistics.median(last) / statistics.median(first)))
        await main_ws.close()


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        asyncio.run(main(tmp, int(os.environ.get("RUNS", "2000"))))
