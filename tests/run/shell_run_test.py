"""The login shell through the server: its arguments and environment, keystrokes, resize."""
import asyncio
import json
import os
import resource
import tempfile
import time

import runs



async def session(h):
    main_ws, opened = await runs.open_main(h)
    sid = await runs.create_session(h, opened["data"]["clientId"])
    return main_ws, sid, await runs.open_session(h, sid)


async def login_shell_from_shell_variable(tmp):
    # SHELL names the fake tool: it records how the terminal was started.
    shell = os.path.join(tmp, "fakeshell")
    os.symlink(os.path.abspath(runs.FIXTURE), shell)
    env = runs.tool_env(tmp, {"SHELL": shell})
    record_file = os.path.join(tmp, "shell-record.json")
    runs.control(env, record=record_file)
    with runs.Harness(runs.free_port(52220, 30), env=env) as h:
        main_ws, sid, ws = await session(h)
        # The body is not read for the terminal.
        status, _, body = await runs.start(h, "terminal", sid, {"config": 1, "includeSensitive": True})
        assert (status, body) == (204, b""), (status, body)
        frames = await runs.frames_until_close(ws)
        assert frames[-2][2] == runs.exit_text(0), frames
        text, report = await runs.next_report(main_ws)
        assert report == {"data": {}, "key": "finish:" + sid, "success": True}, text
        with open(record_file) as f:
            record = json.load(f)
        assert record["argv0"] == shell and record["args"] == ["-l"], record
        assert record["env"]["PROMPT_EOL_MARK"] == "", record["env"]
        assert record["env"]["SHELL"] == shell, record["env"]
        assert record["env"]["TERM"] == "xterm-color" and record["env"]["FORCE_COLOR"] == "1", record["env"]
        assert record["cwd"] == env["HOME"], record
        print("ok login shell from SHELL")


def open_files_limit(limits_text):
    """(soft, hard) from the "Max open files" line of a /proc/PID/limits text."""
    for line in limits_text.splitlines():
        if line.startswith("Max open files"):
            soft, hard = line.split()[3:5]
            return int(soft), int(hard)
    raise AssertionError("no open-files line in %r" % limits_text)


async def child_gets_the_usual_open_files_limit(tmp):
    # The server raises its own soft limit to the hard one; a child in a terminal starts with
    # the soft limit the process was given (programs that use select() break past 1,024).
    shell = os.path.join(tmp, "limits-shell")
    with open(shell, "w") as f:
        f.write("#!/bin/sh\ncat /proc/$$/limits\n")
    os.chmod(shell, 0o755)
    env = runs.tool_env(tmp, {"SHELL": shell})

    def usual_limits():
        resource.setrlimit(resource.RLIMIT_NOFILE, (1000, 4000))

    with runs.Harness(runs.free_port(52220, 30), env=env, preexec_fn=usual_limits) as h:
        with open("/proc/%d/limits" % h.proc.pid) as f:
            assert open_files_limit(f.read()) == (4000, 4000)
        main_ws, sid, ws = await session(h)
        status, _, body = await runs.start(h, "terminal", sid, {})
        assert (status, body) == (204, b""), (status, body)
        frames = await runs.frames_until_close(ws)
        shown = runs.output(frames).decode().replace("\r\n", "\n")
        assert open_files_limit(shown) == (1000, 4000), shown
        await main_ws.close()
        print("ok a terminal child gets the usual open-files limit")


class Screen:
    """What the terminal has shown so far, read in the background."""

    def __init__(self, ws):
        self.ws = ws
        self.data = b""
        self.frames = []
        self.task = asyncio.ensure_future(self._read())

    async def _read(self):
        try:
            while True:
                message = await self.ws.recv()
                self.frames.append(message)
                if isinstance(message, bytes):
                    self.data += message
        except runs.websockets.ConnectionClosed:
            pass

    async def wait_for(self, needle, after=0, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            at = self.data.find(needle, after)
            if at >= 0:
                return at + len(needle)
            assert time.monotonic() < deadline, (needle, self.data[after:])
            await asyncio.sleep(0.02)


async def keystrokes_and_resize(tmp):
    env = runs.tool_env(tmp, {"SHELL": "/bin/sh"})
    with runs.Harness(runs.free_port(52220, 30), env=env) as h:
        main_ws, sid, ws = await session(h)
        screen = Screen(ws)
        status, _, _ = await runs.start(h, "terminal", sid, {})
        assert status == 204
        await ws.send("stty size; echo SIZE''DONE\r")
        at = await screen.wait_for(b"SIZEDONE")
        assert b"24 80\r\n" in screen.data, screen.data

        status, _, body = await asyncio.to_thread(
            runs.request, h, "POST", "/resize/" + sid, [("content-type", "application/json")],
            json.dumps({"cols": 100, "rows": 40}).encode())
        assert (status, body) == (204, b""), (status, body)
        # The resize travels its own queue and thread, apart from the keystrokes: a command typed
        # right after the answer may still see the old size, as in any terminal. Ask until the
        # new size shows, for a bounded time.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            await ws.send("stty size; echo SIZE''AGAIN\r")
            after = await screen.wait_for(b"SIZEAGAIN", at)
            if b"40 100\r\n" in screen.data[at:after]:
                break
            at = after
            await asyncio.sleep(0.1)
        assert b"40 100\r\n" in screen.data[at:after], screen.data[at:]

        # In raw mode the terminal hands every byte over as it is: a binary frame's bytes and a
        # text frame's UTF-8 bytes, control characters included.
        await ws.send("stty raw -echo; echo RA''W; head -c 8 | od -An -tx1; stty sane; echo OD''DONE\r")
        at = await screen.wait_for(b"RAW", after)
        await ws.send(b"\x03\x1b[A")
        await ws.send("\u00e9\r\x7f")
        end = await screen.wait_for(b"ODDONE", at)
        assert b"03 1b 5b 41 c3 a9 0d 7f" in screen.data[at:end], screen.data[at:end]

        await ws.send("exit 5\r")
        await asyncio.wait_for(screen.task, 60)
        assert screen.frames[-1] == runs.exit_text(1), screen.frames[-3:]
        text, report = await runs.next_report(main_ws)
        assert report == {"data": {}, "key": "finish:" + sid, "success": False}, text
        print("ok keystrokes and resize")


async def no_shell_at_all(tmp):
    if os.path.exists("/bin/zsh"):
        print("skipped: /bin/zsh exists here")
        return
    os.environ.pop("SHELL", None)  # the harness starts with our environment
    with runs.Harness(runs.free_port(52220, 30), env=runs.tool_env(tmp)) as h:
        main_ws, sid, ws = await session(h)
        status, _, _ = await runs.start(h, "terminal", sid, {})
        assert status == 204
        line = h.wait_out("Failed to spawn PTY command: ", stream="err")
        assert "/bin/zsh" in line, line
        # Nothing reaches the dashboard: no output, no exit text, no close, no report.
        for socket in (ws, main_ws):
            try:
                message = await asyncio.wait_for(socket.recv(), 1.0)
                raise AssertionError("unexpected frame %r" % (message,))
            except asyncio.TimeoutError:
                pass
        print("ok no shell:", line)


async def main():
    for test in (login_shell_from_shell_variable, keystrokes_and_resize, no_shell_at_all,
                 child_gets_the_usual_open_files_limit):
        with tempfile.TemporaryDirectory() as tmp:
            await test(tmp)


asyncio.run(main())
print("shell runs: all passed")
