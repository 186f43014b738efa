"""Whole tool runs through the server: argument lists, the configuration file, frames, report."""
import asyncio
import json
import os
import signal
import tempfile
import time

import runs



def config_path(record):
    args = record["args"]
    return args[args.index("-p") + 1] if "-p" in args else None


async def one_run(h, env, main_ws, command, body, **settings):
    """Runs one command in a fresh session; answers (record, frames, report text, report)."""
    record_file = os.path.join(os.path.dirname(env["FAKE_VELMOT_CONTROL"]), "record.json")
    hold = record_file + ".go"
    for path in (record_file, hold):
        if os.path.exists(path):
            os.remove(path)
    runs.control(env, record=record_file, hold=hold, **settings)
    sid = await runs.create_session(h, CLIENT_ID[0])
    ws = await runs.open_session(h, sid)
    status, headers, answer = await runs.start(h, command, sid, body)
    assert (status, answer) == (204, b""), (status, answer)
    # Released once it runs (its record is written first): the tool ends only after this moment,
    # and the server's pause before the close frame comes after the tool's end.
    deadline = time.monotonic() + 60
    while not os.path.exists(record_file):
        assert time.monotonic() < deadline, "the tool never started"
        await asyncio.sleep(0.01)
    released = time.monotonic()
    open(hold, "w").close()
    frames = await runs.frames_until_close(ws, since=released)
    text, report = await runs.next_report(main_ws)
    with open(record_file) as f:
        record = json.load(f)
    h.wait_out("[command] start_command: command=%s, session_id=%s" % (command, sid))
    return sid, record, frames, text, report


CLIENT_ID = [None]


async def tool_runs(h, env):
    main_ws, opened = await runs.open_main(h)
    CLIENT_ID[0] = opened["data"]["clientId"]
    nested = {"b": 1, "a": {"d": [], "c": True}}
    nested_text = '{\n  "a": {\n    "c": true,\n    "d": []\n  },\n  "b": 1\n}'
    # command, body, arguments (FILE: the config file), file content, control, exit code, updated
    cases = [
        ("test", {"config": {"a": 1}}, ["test"], None, {}, 0, None),
        ("init", {}, ["init", "-p", "FILE", "--skipBanner"], "[]", {"rewrite": '{"x": "\u00e9"}'}, 0, '{"x": "\u00e9"}'),
        ("init", {"includeSensitive": True}, ["init", "-p", "FILE", "--skipBanner", "--includeSensitive"], "[]",
         {"delete": True}, 0, None),
        ("init", {"includeSensitive": "true"}, ["init", "-p", "FILE", "--skipBanner"], "[]", {}, 0, "[]"),
        ("import", {"config": nested, "type": "aws_specific", "resourceTypes": ["a", 1, "b"]},
         ["import", "a", "b", "--updateExisting", "-p", "FILE"], nested_text, {"exit": 3}, 1, nested_text),
        ("refresh", {"config": [1, "x"], "type": "specific", "resourceTypes": ["a"]}, ["refresh", "-p", "FILE"],
         '[\n  1,\n  "x"\n]', {"rewrite": "[]"}, 0, "[]"),
        ("deploy", {"config": None}, ["deploy", "-p", "FILE"], "null", {"rewrite": "changed", "signal": signal.SIGKILL},
         1, None),
    ]
    bin_dir = env["PATH"].split(":")[0]
    for command, body, args, content, settings, code, updated in cases:
        label = "%s %s" % (command, json.dumps(body))
        sid, record, frames, text, report = await one_run(h, env, main_ws, command, body, **settings)
        file = config_path(record)
        expected_args = [file if a == "FILE" else a for a in args]
        assert record["args"] == expected_args, (label, record["args"])
        assert record["argv0"] == os.path.join(bin_dir, "velmot"), record["argv0"]
        if content is None:
            assert file is None and os.listdir(env["TMPDIR"]) == [], (label, os.listdir(env["TMPDIR"]))
        else:
            assert os.path.dirname(os.path.dirname(file)) == env["TMPDIR"], file
            assert os.path.basename(os.path.dirname(file)).startswith("velmot-"), file
            assert bytes.fromhex(record["config_hex"]) == content.encode(), (label, record["config_hex"])
            assert record["config_dir_mode"] == "0o700", (label, record["config_dir_mode"])
            # Removed right after the report has been queued.
            deadline = time.monotonic() + 60
            while os.path.exists(os.path.dirname(file)) and time.monotonic() < deadline:
                await asyncio.sleep(0.02)
            assert not os.path.exists(os.path.dirname(file)), "directory left behind: " + file
        assert record["env"] == {
            "PATH": "/usr/local/bin:" + env["PATH"], "TERM": "xterm-color", "FORCE_COLOR": "1",
            "PROMPT_EOL_MARK": None, "HOME": env["HOME"], "SHELL": record["env"]["SHELL"]}, (label, record["env"])
        assert record["cwd"] == env["HOME"], record["cwd"]

        # Output, then the exit text, then after a pause the close frame and nothing else.
        kinds = [kind for _, kind, _ in frames]
        assert kinds[-2:] == ["text", "close"] and set(kinds[:-2]) == {"binary"}, (label, kinds)
        assert runs.output(frames).startswith(b"fake velmot "), runs.output(frames)
        assert frames[-2][2] == runs.exit_text(code), (label, frames[-2][2])
        assert frames[-2][2].encode() == b"\x1b[34mSession ended exit code " + str(code).encode() + b"\x1b[0m"
        # The server waits 100 ms after the tool's end, which came after the release: however late
        # this side reads, the close frame cannot show sooner than that after the release.
        pause = frames[-1][0]
        assert pause >= 0.1, (label, pause)
        assert frames[-1][2] == 1005, frames[-1][2]  # a close frame without a status code

        data = {} if updated is None else {"updated": updated}
        expected = json.dumps({"data": data, "key": "finish:" + sid, "success": code == 0},
                              separators=(",", ":"), ensure_ascii=False)
        assert text == expected, (label, text, expected)
        print("ok", label, "pause %.3f s" % pause)
    return main_ws


async def refusals(h, env, main_ws):
    unknown = "00000000-0000-4000-8000-000000000000"
    status, headers, body = await runs.start(h, "test", unknown, {})
    assert (status, body) == (404, b"Session not found"), (status, body)
    assert runs.header(headers, "content-type") == "text/plain; charset=utf-8"
    h.wait_out("[command] session not found: " + unknown)

    sid = await runs.create_session(h, CLIENT_ID[0])
    before = set(os.listdir(env["TMPDIR"]))
    for command in ("apply", "Init", "import"):
        status, _, body = await runs.start(h, command, sid, {"type": "x"})
        message = "missing 'config' in body for command '%s'" % command
        assert (status, body) == (500, message.encode()), (status, body)
        h.wait_out("[command] failed to prepare command: " + message, stream="err")
    assert set(os.listdir(env["TMPDIR"])) == before

    # A NUL in the command name would cut the tool's first argument short ("test%00x" ran
    # `test`, "init%00" ran init with the dashboard's config): refused before anything is
    # written or started.
    for command in ("apply", "Init", "import"):  # the lines of the refusals above are all in
        h.wait_out("[command] start_command: command=%s, session_id=%s" % (command, sid))
    lines_before = len(h.out_lines())
    for command in ("test%00x", "init%00", "run%00", "%00"):
        status, headers, body = await runs.start(h, command, sid, {"config": {"a": 1}})
        assert (status, body) == (400, b"Invalid URL: NUL character in `command`"), (command, status, body)
        assert runs.header(headers, "content-type") == "text/plain; charset=utf-8"
    assert set(os.listdir(env["TMPDIR"])) == before
    # A start's line may still be on its way after its answer. Every line is kept in one queue in
    # the order written, and a start writes its own before answering: once the line of a start
    # sent after the refusals is out, a refused command's line would be out before it.
    marker = "00000000-0000-4000-8000-000000000001"
    assert (await runs.start(h, "test", marker, {}))[0] == 404
    h.wait_out("[command] session not found: " + marker, since=lines_before)
    lines = h.out_lines()[lines_before:]
    last = lines.index("[command] start_command: command=test, session_id=" + marker)
    started = [line for line in lines[:last] if "start_command" in line]
    assert not started, started

    # A session whose main connection has gone.
    other_ws, opened = await runs.open_main(h)
    other_client = opened["data"]["clientId"]
    orphan = await runs.create_session(h, other_client)
    await other_ws.close()
    deadline = time.monotonic() + 60
    while True:
        await asyncio.sleep(0.3)  # the server drops the entry once its receive task has ended
        status, _, body = await runs.start(h, "test", orphan, {})
        if status == 400 or time.monotonic() > deadline:
            break
    assert (status, body) == (400, b"Client not connected"), (status, body)
    h.wait_out("[command] client not connected: " + other_client)
    await main_ws.close()


async def main():
    with tempfile.TemporaryDirectory() as tmp:
        env = runs.tool_env(tmp)
        os.makedirs(env["TMPDIR"])
        with runs.Harness(runs.free_port(52200, 20), env=env) as h:
            main_ws = await tool_runs(h, env)
            await refusals(h, env, main_ws)


asyncio.run(main())
print("tool runs: all passed")
