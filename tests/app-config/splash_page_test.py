"""The splash page as a real WebKit view shows it: served from the asset table through a custom
scheme, its logo decoded, the error text hidden until revealed and then on two lines."""
import json
import os
import subprocess
import sys
import tempfile

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gio, GLib, Gtk, WebKit2  # noqa: E402

PROBE = """
const error = document.getElementById('load-error');
const logo = document.querySelector('img.logo');
await new Promise(done => logo.complete ? done() : logo.addEventListener('load', done));
const before = {display: getComputedStyle(error).display, height: error.offsetHeight};
// What the desktop shell's splash time-out does.
error.style.display = 'block';
const rect = error.getBoundingClientRect();
const style = getComputedStyle(document.body);
const box = logo.getBoundingClientRect();
const spinner = document.querySelector('.spinner');
return JSON.stringify({
  title: document.title,
  lang: document.documentElement.lang,
  scripts: document.scripts.length,
  before,
  lines: error.innerText.split('\\n').map(s => s.trim()),
  errorBox: [rect.width, rect.height],
  errorColor: getComputedStyle(error).color,
  logo: [logo.naturalWidth, logo.naturalHeight, box.width, box.height, box.left + box.width / 2],
  spinner: [spinner.offsetWidth, getComputedStyle(spinner).animationName,
            getComputedStyle(spinner).animationDuration],
  userSelect: style.webkitUserSelect,
  background: style.backgroundColor,
  viewport: window.innerWidth,
});
"""


def main():
    with tempfile.TemporaryDirectory(prefix="velmot-splash-") as out:
        return check(out)


def check(out):
    """The splash page, served from the packed assets unpacked into `out`."""
    subprocess.run([os.path.join(os.environ["VELMOT_BIN_DIR"], "app_config_dump_assets"), out], check=True)
    with open(os.path.join(out, "types.txt")) as f:
        types = dict(line.split(" ", 1) for line in f.read().splitlines())

    def serve(request):
        name = request.get_path().lstrip("/")
        try:
            with open(os.path.join(out, name), "rb") as f:
                data = f.read()
        except OSError:
            request.finish_error(GLib.Error.new_literal(Gio.io_error_quark(), "not found", Gio.IOErrorEnum.NOT_FOUND))
            return
        stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(data))
        request.finish(stream, len(data), types[name].strip())

    WebKit2.WebContext.get_default().register_uri_scheme("velmot-test", serve)
    window = Gtk.Window()
    window.set_default_size(1440, 900)
    view = WebKit2.WebView()
    window.add(view)
    window.show_all()

    result = {}
    loop = GLib.MainLoop()

    def probed(webview, task):
        try:
            value = webview.call_async_javascript_function_finish(task)
            result.update(json.loads(value.to_string()))
        except GLib.Error as e:
            result["error"] = e.message
        loop.quit()

    def loaded(webview, event):
        if event == WebKit2.LoadEvent.FINISHED:
            webview.call_async_javascript_function(PROBE, -1, None, None, None, None, probed)

    view.connect("load-changed", loaded)
    view.load_uri("velmot-test://localhost/splashscreen.html")
    GLib.timeout_add_seconds(60, lambda: (result.setdefault("error", "timed out"), loop.quit()))
    loop.run()

    print(json.dumps(result, indent=1))
    expected = {
        "title": "Velmot",
        "lang": "en",
        "scripts": 0,
        "before": {"display": "none", "height": 0},
        "lines": ["Something went wrong.", "Reminder: an internet connection is required to load Velmot."],
        "errorColor": "rgb(220, 38, 38)",
        "spinner": [20, "spin", "0.75s"],
        "userSelect": "none",
        "background": "rgb(255, 255, 255)",
    }
    failures = [f"{k}: expected {v!r}, got {result.get(k)!r}" for k, v in expected.items() if result.get(k) != v]
    natural_w, natural_h, shown_w, shown_h, centre = result.get("logo", [0, 0, 0, 0, 0])
    if (natural_w, natural_h, shown_w, shown_h) != (128, 128, 72, 72):
        failures.append(f"logo: {result.get('logo')}")
    if abs(centre - result.get("viewport", 0) / 2) > 1:
        failures.append(f"logo not centred: {centre} in {result.get('viewport')}")
    # At most 240px wide, and at least the two lines of 13px text at line height 1.5.
    width, height = result.get("errorBox", [0, 0])
    if not (0 < width <= 240 and height >= 39):
        failures.append(f"error text box {result.get('errorBox')}")
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
