"""Keystrokes to a child that does not read: the server holds a bounded amount and stops reading
the socket (the client's sending waits on TCP); once the child reads, every byte arrives in order."""
import asyncio
import os
import tempfile
import time

import runs

MESSAGE = 64 * 1024


def largest_buffer(name):
    with open("/proc/sys/net/ipv4/" + name) as f:
        return int(f.read().split()[2])


# What may lie between the client and the child when the client's sending stops: the 4 MiB the
# server holds for the terminal, both sockets' kernel buffers at the largest this machine lets
# them grow to (the server's receive buffer alone may reach 32 MiB), and a few messages in the
# libraries' own buffers. A server that read without bound would take everything sent.
IN_FLIGHT = 4 * 2**20 + largest_buffer("tcp_rmem") + largest_buffer("tcp_wmem") + 32 * MESSAGE
SIZE = max(64 * 2**20, 2 * IN_FLIGHT // MESSAGE * MESSAGE)

CHILD = """#!/bin/sh
stty raw -echo -iexten
echo ready
while [ ! -e "$KEYS_GO" ]; do sleep 0.05; done
head -c $KEYS_SIZE > "$KEYS_OUT"
echo done
"""


async def main(tmp):
    shell = os.path.join(tmp, "child.sh")
    with open(shell, "w") as f:
        f.write(CHILD)
    os.chmod(shell, 0o755)
    go, out = os.path.join(tmp, "go"), os.path.join(tmp, "out")
    env = runs.tool_env(tmp, {"SHELL": shell, "KEYS_GO": go, "KEYS_OUT": out, "KEYS_SIZE": str(SIZE)})
    data = os.urandom(SIZE)
    with runs.Harness(runs.free_port(52300, 30), env=env) as h:
        main_ws, opened = await runs.open_main(h)
        sid = await runs.create_session(h, opened["data"]["clientId"])
        ws = await runs.open_session(h, sid)
        status, _, _ = await runs.start(h, "terminal", sid, {})
        assert status == 204
        seen = await runs.read_until(ws, b"ready")
        base = runs.rss_kib(h.proc.pid)

        sent = [0]

        async def send_all():
            for at in range(0, SIZE, MESSAGE):
                await ws.send(data[at:at + MESSAGE])
                sent[0] = at + MESSAGE

        sender = asyncio.ensure_future(send_all())
        # Wait for the client's sending to come to a stop: the server has stopped reading.
        peak, last, still_since = base, -1, time.monotonic()
        deadline = time.monotonic() + 60
        while time.monotonic() - still_since < 2:
            assert time.monotonic() < deadline and not sender.done(), "the client's sending never stopped"
            if sent[0] != last:
                last, still_since = sent[0], time.monotonic()
            peak = max(peak, runs.rss_kib(h.proc.pid))
            await asyncio.sleep(0.1)
        grown_mib = (peak - base) / 1024
        print("keystrokes to a child that does not read: %.1f of %d MiB sent when the client had to wait"
              " (at most %.1f may be in flight), server grew by %.1f MiB"
              % (sent[0] / 2**20, SIZE // 2**20, IN_FLIGHT / 2**20, grown_mib))
        assert sent[0] <= IN_FLIGHT, (sent[0], IN_FLIGHT)
        assert grown_mib < 24, grown_mib

        open(go, "w").close()
        await asyncio.wait_for(sender, 300)
        await runs.read_until(ws, b"done", seen)
        with open(out, "rb") as f:
            got = f.read()
        assert len(got) == SIZE, len(got)
        assert got == data, "keystrokes lost or out of order"
        frames = await runs.frames_until_close(ws)
        assert frames[-2][2] == runs.exit_text(0), frames[-2:]
        print("ok every keystroke reached the child in order")


with tempfile.TemporaryDirectory() as tmp:
    asyncio.run(main(tmp))
print("keystrokes: all passed")
