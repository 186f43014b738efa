"""Output volume through the server: a burst right before exit, and a client that stops reading."""
import asyncio
import os
import tempfile
import time

import runs



def blocks(n_bytes):
    return b"".join(b"%015d." % i for i in range(n_bytes // 16))


def tool_output(data, label):
    # What the fake tool prints before its numbered blocks: one line naming its arguments.
    start = data.index(b"\r\n") + 2
    assert data[:start].startswith(b"fake velmot "), (label, data[:80])
    return data[start:]


async def started_run(h):
    # The main and the session socket of a tool run just started.
    main_ws, opened = await runs.open_main(h)
    sid = await runs.create_session(h, opened["data"]["clientId"])
    ws = await runs.open_session(h, sid)
    status, _, _ = await runs.start(h, "test", sid, {})
    assert status == 204
    return main_ws, ws


async def burst_then_exit(tmp):
    env = runs.tool_env(tmp)
    size = 1024 * 1024
    runs.control(env, burst=size)
    with runs.Harness(runs.free_port(52250, 30), env=env) as h:
        main_ws, ws = await started_run(h)
        frames = await runs.frames_until_close(ws)
        binary = [data for _, kind, data in frames if kind == "binary"]
        assert max(len(b) for b in binary) <= 4096, max(len(b) for b in binary)
        assert tool_output(runs.output(frames), "burst") == blocks(size), "bytes lost or out of order"
        assert [kind for _, kind, _ in frames[-2:]] == ["text", "close"]
        assert frames[-2][2] == runs.exit_text(0)
        print("ok burst: %d frames" % len(binary))


async def burst_then_quiet(tmp):
    # A burst puts the socket's sender in its flow (it looks for frames now and then instead of
    # sleeping); output after the burst has ended must still go out on its own, while the tool
    # is alive, not only when something else comes.
    env = runs.tool_env(tmp)
    size = 1024 * 1024
    hold = os.path.join(tmp, "hold")
    runs.control(env, burst=size, pause=0.3, after="late line\n", hold=hold)
    with runs.Harness(runs.free_port(52250, 30), env=env) as h:
        main_ws, ws = await started_run(h)
        data = b""
        while not data.endswith(b"late line\r\n"):
            message = await asyncio.wait_for(ws.recv(), 60)
            assert isinstance(message, bytes), message
            data += message
        open(hold, "w").close()
        frames = await runs.frames_until_close(ws)
        assert tool_output(data, "quiet") == blocks(size) + b"late line\r\n", "bytes lost or out of order"
        assert [kind for _, kind, _ in frames[-2:]] == ["text", "close"]
        print("ok burst then quiet: the late line went out on its own")


def written(server_pid):
    """Bytes the server's child (the tool) has written so far; None once it has gone."""
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry) as f:
                if int(f.read().rpartition(")")[2].split()[1]) != server_pid:
                    continue
            with open("/proc/%s/io" % entry) as f:
                return next(int(line.split()[1]) for line in f if line.startswith("wchar:"))
        except (OSError, ValueError, IndexError, StopIteration):
            continue
    return None


async def client_that_stops_reading(tmp):
    env = runs.tool_env(tmp)
    size = 96 * 1024 * 1024
    record = os.path.join(tmp, "record.json")
    runs.control(env, burst=size, record=record)
    with runs.Harness(runs.free_port(52250, 30), env=env) as h:
        main_ws, opened = await runs.open_main(h)
        sid = await runs.create_session(h, opened["data"]["clientId"])
        # One message in the client's own queue: not reading the socket really stops reading.
        ws = await runs.websockets.connect(h.ws_url("/ws/session/" + sid), subprotocols=[h.token],
                                           max_queue=1, max_size=None)
        base = runs.rss_kib(h.proc.pid)
        status, _, _ = await runs.start(h, "test", sid, {})
        assert status == 204
        deadline = time.monotonic() + 60
        while not os.path.exists(record):  # the tool starts writing once its record is there
            assert time.monotonic() < deadline, "the tool never started"
            await asyncio.sleep(0.05)
        # Watched until the tool is held back (it has written nothing for two seconds) or done.
        peak = base
        deadline = time.monotonic() + 60
        last, still_since = written(h.proc.pid), time.monotonic()
        while last is not None and time.monotonic() - still_since < 2:
            assert time.monotonic() < deadline, "the tool was never held back"
            await asyncio.sleep(0.25)
            peak = max(peak, runs.rss_kib(h.proc.pid))
            now = written(h.proc.pid)
            if now != last:
                last, still_since = now, time.monotonic()
        grown_mib = (peak - base) / 1024
        print("server memory while nobody reads: %d MiB at start, grew by %.1f MiB (output %d MiB)"
              % (base // 1024, grown_mib, size // (1024 * 1024)))
        # Unbounded queueing would have taken most of the 96 MiB.
        assert grown_mib < 40, grown_mib

        frames = await runs.frames_until_close(ws, timeout=120)
        assert tool_output(runs.output(frames), "slow") == blocks(size), "bytes lost or out of order"
        assert frames[-2][2] == runs.exit_text(0)
        text, report = await runs.next_report(main_ws)
        assert report["success"] is True, text
        print("ok slow client: everything arrived in order")


async def main():
    for test in (burst_then_exit, burst_then_quiet, client_that_stops_reading):
        with tempfile.TemporaryDirectory() as tmp:
            await test(tmp)


asyncio.run(main())
print("output flow: all passed")
