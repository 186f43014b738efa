"""Runs leave nothing behind: a few hundred tool runs, each in a session of its own, and the
server's threads and open descriptors (read from /proc) come back to where they started."""
import asyncio
import os
import tempfile
import time

import runs

RUNS = 300


def counts(pid):
    return len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid))


async def one_run(h, client_id, main_ws):
    sid = await runs.create_session(h, client_id)
    ws = await runs.open_session(h, sid)
    status, _, body = await runs.start(h, "test", sid, {})
    assert status == 204, (status, body)
    frames = await runs.frames_until_close(ws)
    assert frames[-2][2] == runs.exit_text(0), frames[-3:]
    _, report = await runs.next_report(main_ws)
    assert report["key"] == "finish:" + sid and report["success"] is True, report
    await ws.close()
    return sid


async def settled(pid, start, timeout=60):
    """The counts once they are back at `start` (idle pool threads end after ten seconds)."""
    deadline = time.monotonic() + timeout
    while True:
        now = counts(pid)
        if (now[0] <= start[0] and now[1] <= start[1]) or time.monotonic() > deadline:
            return now
        await asyncio.sleep(0.5)


async def steady(pid, idle_end=11, still=3, timeout=60):
    """The counts once the pool's idle threads have ended (ten seconds after their last task)
    and nothing has changed for `still` seconds."""
    began = time.monotonic()
    last, since = counts(pid), began
    while True:
        await asyncio.sleep(0.5)
        now, t = counts(pid), time.monotonic()
        if now != last:
            last, since = now, t
        if (t - began >= idle_end and t - since >= still) or t - began > timeout:
            return now


async def main(tmp):
    env = runs.tool_env(tmp)
    runs.control(env)
    with runs.Harness(range(23150, 23160), env=env) as h:
        main_ws, opened = await runs.open_main(h)
        client_id = opened["data"]["clientId"]
        await one_run(h, client_id, main_ws)  # the runtime's own threads and pool are up now
        start = await steady(h.proc.pid)
        sids = []
        highest = start
        for _ in range(RUNS):
            sids.append(await one_run(h, client_id, main_ws))
            now = counts(h.proc.pid)
            highest = (max(highest[0], now[0]), max(highest[1], now[1]))
        end = await settled(h.proc.pid, start)
        print("threads %d -> %d (highest %d), descriptors %d -> %d (highest %d) over %d runs"
              % (start[0], end[0], highest[0], start[1], end[1], highest[1], RUNS))
        assert end[0] <= start[0] and end[1] <= start[1], (start, end)

        # An ended run's session stays usable: keystrokes and a resize to it are dropped, and a
        # later start in it runs as the first did.
        sid = sids[-1]
        ws = await runs.open_session(h, sid)
        await ws.send("typed after the end\n")
        await asyncio.wait_for(await ws.ping(), 60)  # read (and dropped) before the start below
        status, _, _ = await asyncio.to_thread(runs.request, h, "POST", "/resize/" + sid,
                                               [("content-type", "application/json")], b"[100, 30]")
        assert status == 204, status
        status, _, _ = await runs.start(h, "test", sid, {})
        assert status == 204
        frames = await runs.frames_until_close(ws)
        assert frames[-2][2] == runs.exit_text(0), frames[-3:]
        assert b"typed after the end" not in runs.output(frames)
        _, report = await runs.next_report(main_ws)
        assert report["key"] == "finish:" + sid, report
        await ws.close()
        await main_ws.close()
    print("ok runs leave no threads or descriptors behind")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        asyncio.run(main(tmp))
