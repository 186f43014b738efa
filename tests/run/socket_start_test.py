"""A run started the moment its session socket's 101 arrives keeps all of its output.

The tool is a shell script that prints one line and exits at once, and the start request goes
out on a connection opened beforehand, in the same turn of the event loop that saw the 101: the
run's first frames are queued while the server may still be setting the socket up. Every run
must bring its line, its exit text and a close on the socket, and exactly one finish report on
the main socket. Several runs go at once so that the server's workers are busy, as they are
with a dashboard that starts many runs.

SOCKET_START_RUNS sets the number of runs (default 1000), SOCKET_START_PARALLEL how many at once.
"""
import asyncio
import collections
import json
import os
import tempfile

import runs
import websockets

RUNS = int(os.environ.get("SOCKET_START_RUNS", "1000"))
PARALLEL = int(os.environ.get("SOCKET_START_PARALLEL", "8"))
LINE = b"one line from the tool"
TIMEOUT = runs.RAW_TIMEOUT


def quick_tool(tmp):
    bin_dir = os.path.join(tmp, "bin")
    os.makedirs(bin_dir)
    path = os.path.join(bin_dir, "velmot")
    with open(path, "w") as f:
        f.write("#!/bin/sh\necho '%s'\n" % LINE.decode())
    os.chmod(path, 0o755)
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    return {"PATH": bin_dir + ":/usr/bin:/bin", "HOME": home}


async def one_run(h, client_id, failures):
    status, body = await runs.http_request(h, "POST", "/session", json.dumps({"clientId": client_id}).encode())
    assert status == 200, (status, body)
    sid = json.loads(body)["sessionId"]
    # The start's connection is open before the socket's, so that nothing stands between the 101
    # and the start request but this task's own next step.
    reader, writer = await asyncio.open_connection("localhost", h.port)
    try:
        ws = await websockets.connect(h.ws_url("/ws/session/" + sid), subprotocols=[h.token])
        writer.write(runs.start_bytes(h, "POST", "/test/%s/start" % sid, b"{}"))
        status, body = await runs.read_response(reader)
    finally:
        writer.close()
    assert status == 204, (status, body)
    frames = await runs.frames_of_run(ws, sid, failures, TIMEOUT)
    if frames is None:
        return sid
    texts = [data for _, kind, data in frames if kind == "text"]
    if LINE not in runs.output(frames) or texts[-1:] != [runs.exit_text(0)] or frames[-1][1] != "close":
        failures.append((sid, frames))
    return sid


async def main(tmp):
    with runs.Harness(runs.free_port(52300, 30), env=quick_tool(tmp)) as h:
        main_ws, opened = await runs.open_main(h)
        client_id = opened["data"]["clientId"]
        reports = collections.Counter()
        reader = asyncio.create_task(runs.count_finish_reports(main_ws, reports))
        failures = []
        sids = []
        queue = iter(range(RUNS))

        async def worker():
            for _ in queue:
                sids.append(await one_run(h, client_id, failures))

        await asyncio.gather(*(worker() for _ in range(PARALLEL)))
        missing, twice = await runs.settle_finish_reports(main_ws, reader, reports, sids, TIMEOUT)
        print("%d runs, %d at once: %d lost output, %d without a finish report, %d with more than one"
              % (len(sids), PARALLEL, len(failures), len(missing), len(twice)))
        for sid, frames in failures[:3]:
            print("lost: session %s frames %r" % (sid, frames))
        assert not failures and not missing and not twice
    print("ok a run started at its socket's 101 keeps its output")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        asyncio.run(main(tmp))
