"""Runs that last all start at once: forty terminals started together on a fresh server, each
a shell that prints "up" and then waits until every one of them has printed it. A run that
started only once an earlier one ended would wait for ever, so every run must show its line
while all the others still go on; then they are let go and each ends with its exit text, its
close and its finish report. The longest wait for a first line is printed (figures only).

The fault this guards against (a pool that woke one idle thread for a burst of tasks) showed in
about one fresh server of three, so five fresh servers go in turn.

LASTING_RUNS sets the number of runs (default 40), LASTING_ROUNDS the number of servers (default 5).
"""
import asyncio
import collections
import json
import os
import tempfile
import time

import runs

RUNS = int(os.environ.get("LASTING_RUNS", "40"))
ROUNDS = int(os.environ.get("LASTING_ROUNDS", "5"))
TIMEOUT = 60


def waiting_shell(tmp):
    go = os.path.join(tmp, "go")
    shell = os.path.join(tmp, "waiting-shell")
    with open(shell, "w") as f:
        f.write('#!/bin/sh\necho up\nwhile [ ! -e "%s" ]; do sleep 0.05; done\necho down\n' % go)
    os.chmod(shell, 0o755)
    return go, runs.tool_env(tmp, {"SHELL": shell})


async def one_round(tmp):
    go, env = waiting_shell(tmp)
    with runs.Harness(runs.free_port(52380, 20), env=env) as h:
        main_ws, opened = await runs.open_main(h)
        client_id = opened["data"]["clientId"]
        reports = collections.Counter()
        reader = asyncio.create_task(runs.count_finish_reports(main_ws, reports))
        sessions = []
        for _ in range(RUNS):
            sid = await runs.create_session(h, client_id)
            sessions.append((sid, await runs.open_session(h, sid)))

        t0 = time.monotonic()
        # Each on a connection of its own, all sent in one go: a burst of starts.
        answers = await asyncio.gather(*(runs.http_request(h, "POST", "/terminal/%s/start" % sid, b"{}")
                                         for sid, _ in sessions))
        assert all(answer == (204, b"") for answer in answers), answers
        waits = []

        async def up(ws):
            await runs.read_until(ws, b"up\r\n")
            waits.append(time.monotonic() - t0)

        try:
            await asyncio.wait_for(asyncio.gather(*(up(ws) for _, ws in sessions)), TIMEOUT)
        except asyncio.TimeoutError:
            raise AssertionError("%d of %d runs showed their first line while the others went on"
                                 % (len(waits), RUNS))
        print("%d lasting runs started at once: every first line within %.2f s" % (RUNS, max(waits)))

        open(go, "w").close()
        for sid, ws in sessions:
            frames = await runs.frames_until_close(ws, TIMEOUT)
            assert b"down\r\n" in runs.output(frames), frames
            assert [d for _, k, d in frames if k == "text"] == [runs.exit_text(0)], frames
        missing, twice = await runs.settle_finish_reports(main_ws, reader, reports, [s for s, _ in sessions], TIMEOUT)
        assert not missing and not twice, (missing, twice)


async def main():
    for _ in range(ROUNDS):
        with tempfile.TemporaryDirectory() as tmp:
            await one_round(tmp)
    print("ok every lasting run started at once, on %d fresh servers" % ROUNDS)


if __name__ == "__main__":
    asyncio.run(main())
