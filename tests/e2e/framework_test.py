"""The framework's command groups from the dashboard page in the real application: one table of
representative calls (paths, windows, images, menus, tray, events, created windows), every
granted framework command reaching its handler, and the window states that need a window
manager (maximise, an outside resize)."""
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from velmot_e2e import App, Dashboard, wait_for

FRAMEWORK_GROUPS = ['app', 'event', 'image', 'menu', 'path', 'resources', 'tray', 'webview', 'window']


def granted_framework_commands():
    """Every framework key of the grant table, read from app-config/grants.cpp."""
    with open(os.path.join(os.path.dirname(__file__), '../../app-config/grants.cpp')) as f:
        source = f.read()
    table = source[source.index('kGranted[]'):source.index('kNativeCommands')]
    keys = []
    for group, names in re.findall(r'\{"(\w+)",\s*\{([^}]*)\}\}', table):
        if group in FRAMEWORK_GROUPS:
            keys += ['plugin:%s|%s' % (group, n) for n in re.findall(r'"(\w+)"', names)]
    return keys


MAIN = """
<script>
const D = window.__DESKTOP__;
const s = settle;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  await new Promise((r) => addEventListener('load', r));
  const w = D.window.getCurrentWindow();
  while (!(await w.isVisible())) await sleep(100);
  const r = {};
  r.join = await s(D.path.join('a', 'b', '', '../c'));
  r.normalize = await s(D.path.normalize('/x//y/./z/..'));
  r.parts = await Promise.all([D.path.basename('/a/b.tar.gz', '.gz'), D.path.dirname('/a/b/'),
                               D.path.extname('a.tar.gz'), D.path.isAbsolute('a/b')]);
  r.appData = await s(D.path.appDataDir());
  r.appLog = await s(D.path.resolveDirectory('appLog', 'today.log'));
  r.unknownDir = await s(D.path.resolveDirectory('nowhere'));
  r.label = w.label;
  r.title = await s(w.title());
  r.scale = await s(w.scaleFactor());
  r.monitors = await s(D.window.availableMonitors());
  r.allWindows = (await D.window.getAllWindows()).map((x) => x.label);
  r.noWindow = await s(D.core.invoke('plugin:window|inner_size', {label: 'nobody'}));

  const canvas = document.createElement('canvas');
  canvas.width = 2; canvas.height = 1;
  const g = canvas.getContext('2d');
  g.fillStyle = '#ff0000'; g.fillRect(0, 0, 1, 1);
  g.fillStyle = '#0000ff'; g.fillRect(1, 0, 1, 1);
  const png = new Uint8Array(await (await new Promise((res) => canvas.toBlob(res, 'image/png'))).arrayBuffer());
  const img = await D.image.Image.fromBytes(png);
  r.image = {size: await img.size(), rgba: Array.from(await img.rgba())};
  const raw = await D.image.Image.new(new Uint8Array([1, 2, 3, 4]), 1, 1);
  r.rawRgba = Array.from(await raw.rgba());
  r.badRaw = await s(D.image.Image.new([1, 2, 3], 1, 1));
  r.notAnImage = await s(D.image.Image.fromBytes([1, 2, 3]));
  await raw.close();
  r.closed = await s(raw.size());

  const m = await D.menu.Menu.new({items: [{text: 'A', id: 'a'}]});
  await m.append(await D.menu.MenuItem.new({text: 'B', id: 'b'}));
  const texts = async () => Promise.all((await m.items()).map((i) => i.text()));
  r.menuAfterAppend = await texts();
  await m.remove(await m.get('a'));
  r.menuAfterRemove = await texts();
  r.nsapp = await s(D.core.invoke('plugin:menu|set_as_help_menu_for_nsapp', {rid: m.rid}));
  r.imageAsMenu = await s(D.core.invoke('plugin:menu|items', {rid: img.rid}));

  const tray = await s(D.tray.TrayIcon.new({id: 'e2e'}));
  if (tray.ok) {
    r.trayFound = (await D.tray.TrayIcon.getById('e2e')) !== null;
    await D.tray.TrayIcon.removeById('e2e');
    r.trayGone = (await D.tray.TrayIcon.getById('e2e')) === null;
  }
  r.tray = tray.ok ? 'made' : tray.err;

  const pings = [];
  await D.event.listen('e2e://ping', (e) => pings.push(e.payload));
  await D.event.emitTo('elsewhere', 'e2e://ping', 'to-elsewhere');
  await D.event.emitTo('main', 'e2e://ping', 'to-main');
  const until = async (done) => {
    for (const end = Date.now() + 30000; Date.now() < end; await sleep(50)) if (await done()) return true;
    return false;
  };
  await until(() => pings.includes('to-main'));
  await sleep(500);  // and a stretch after it, for anything addressed elsewhere
  r.pings = pings;

  const created = [];
  await D.app.onAppEvent('window-created', (e) => created.push(e.payload.label));
  r.extraLabel = (await D.webview.createWebviewWindow('extra', {url: location.origin + '/extra', title: 'Extra'})).label;
  await until(() => created.length > 0);
  await sleep(300);  // and a stretch after it, for a second one
  r.createdEvents = created;
  r.webviews = (await D.webview.getAllWebviews()).map((x) => x.label).sort();
  r.fileWindow = await s(D.webview.createWebviewWindow('files', {url: 'file:///etc/passwd'}));
  r.unknownAppEvent = await s(D.app.onAppEvent('nothing', () => {}));

  const notFound = [];
  for (const key of __GRANTED__) {
    const answer = await s(D.core.invoke(key, {label: 'nobody'}));
    if (typeof answer.err === 'string' && answer.err.startsWith('Command ')) notFound.push([key, answer.err]);
  }
  r.notFound = notFound;
  await report({phase: 'table', r});

  const before = await w.isMaximized();
  await w.toggleMaximize();
  const maximised = await until(async () => (await w.isMaximized()) === true);
  await w.toggleMaximize();
  const restored = await until(async () => (await w.isMaximized()) === false);
  await report({phase: 'maximize', before, maximised, restored});

  // An item of a page's menu, activated by its accelerator, runs its action.
  const activated = new Promise((resolve) => {
    D.menu.Menu.new({items: [{kind: 'Submenu', text: 'Tools', items: [
      {text: 'Ping', id: 'ping', accelerator: 'CmdOrCtrl+Shift+K', action: resolve}]}]})
      .then((m) => m.setAsAppMenu()).then(() => report({phase: 'menu-ready'}));
  });
  await report({phase: 'menu-activated', id: await activated});

  let last = '';
  setInterval(async () => {
    const size = await w.innerSize();
    if (size.width + 'x' + size.height !== last) {
      last = size.width + 'x' + size.height;
      report({phase: 'size', width: size.width, height: size.height, type: size.type});
    }
  }, 200);
})().catch((e) => report({phase: 'error', error: String(e)}));
</script>
"""

EXTRA = """<script>
(async () => {
  const D = window.__DESKTOP__;
  await report({phase: 'extra', href: location.href, secret: typeof window.__DESKTOP_WS_SECRET__,
                label: D.window.getCurrentWindow().label,
                name: await settle(D.core.invoke('plugin:app|name')),
                listen: await settle(D.event.listen('e2e://ping', () => {})),
                own: await settle(D.core.invoke('get_staging_mode', {}))});
})();
</script>"""


class FrameworkGroups(unittest.TestCase):
    def test_framework_groups(self):
        keys = granted_framework_commands()
        self.assertGreater(len(keys), 80)
        with Dashboard() as dash:
            dash.page('/', MAIN.replace('__GRANTED__', json.dumps(keys)))
            dash.page('/extra', EXTRA)
            with App(window_manager=True) as app:
                r = dash.wait_report(lambda x: x.get('phase') in ('table', 'error'), timeout=120)
                self.assertEqual(r.get('phase'), 'table', r)
                r = r['r']
                refused = lambda key: {'err': 'Command %s not allowed by ACL' % key}
                table = [
                    ('join', r['join'], {'ok': 'a/c'}),
                    ('normalize', r['normalize'], {'ok': '/x/y'}),
                    ('basename, dirname, extname, isAbsolute', r['parts'], ['b.tar', '/a', '.gz', False]),
                    ('appDataDir', r['appData'], {'ok': app.data_dir}),
                    ('appLog with a file', r['appLog'], {'ok': app.data_dir + '/logs/today.log'}),
                    ('unknown directory', r['unknownDir'], {'err': 'unknown directory `nowhere`'}),
                    ('label', r['label'], 'main'),
                    ('title', r['title'], {'ok': 'Velmot'}),
                    ('scale factor', r['scale'], {'ok': 1}),
                    ('one monitor, 1920x1080 physical',
                     [(m['size'], m['position'], m['scaleFactor']) for m in r['monitors']['ok']],
                     [({'type': 'Physical', 'width': 1920, 'height': 1080}, {'type': 'Physical', 'x': 0, 'y': 0}, 1)]),
                    ('all windows', sorted(r['allWindows']), ['main']),
                    ('unknown window', r['noWindow'], {'err': 'window `nobody` not found'}),
                    ('png from bytes', r['image'], {'size': {'width': 2, 'height': 1},
                                                     'rgba': [255, 0, 0, 255, 0, 0, 255, 255]}),
                    ('raw rgba', r['rawRgba'], [1, 2, 3, 4]),
                    ('short raw rgba', r['badRaw'],
                     {'err': '3 bytes of RGBA do not make an image of 1x1 (that takes 4)'}),
                    ('menu after append', r['menuAfterAppend'], ['A', 'B']),
                    ('menu after remove', r['menuAfterRemove'], ['B']),
                    ('macOS-only menu command', r['nsapp'],
                     {'err': 'plugin:menu|set_as_help_menu_for_nsapp is not supported on this platform'}),
                    ('emit_to reaches only its target', r['pings'], ['to-main']),
                    ('created window', (r['extraLabel'], r['createdEvents'], r['webviews']),
                     ('extra', ['extra'], ['extra', 'main'])),
                    ('no window on a file URL', r['fileWindow'],
                     {'err': 'a window cannot be opened on `file:///etc/passwd`: only http, https and the '
                             "application's own pages"}),
                    ('granted framework commands that have no handler', r['notFound'], []),
                ]
                for name, got, expected in table:
                    with self.subTest(name):
                        self.assertEqual(got, expected)
                self.assertRegex(r['closed']['err'], r'^resource \d+ does not exist or has been closed$')
                self.assertRegex(r['imageAsMenu']['err'], r'^resource \d+ is not a menu or menu item$')
                self.assertIn('could not be decoded', r['notAnImage']['err'])
                self.assertIn('unknown application event `nothing`', r['unknownAppEvent']['err'])
                # Without a status-notifier host (none runs here) the icon is refused clearly.
                if r['tray'] == 'made':
                    self.assertEqual((r['trayFound'], r['trayGone']), (True, True))
                else:
                    self.assertTrue(r['tray'].startswith('no status-notifier host on this desktop'), r['tray'])

                # The created window: its own label and URL, no token, and nothing granted.
                extra = dash.wait_report(lambda x: x.get('phase') == 'extra')
                self.assertEqual((extra['label'], extra['secret']), ('extra', 'undefined'))
                self.assertTrue(extra['href'].endswith('/extra'), extra['href'])
                self.assertEqual(extra['name'], refused('plugin:app|name'))
                self.assertEqual(extra['listen'], refused('plugin:event|listen'))
                self.assertEqual(extra['own'], refused('get_staging_mode'))

                m = dash.wait_report(lambda x: x.get('phase') == 'maximize')
                self.assertEqual((m['before'], m['maximised'], m['restored']), (False, True, True))

                dash.wait_report(lambda x: x.get('phase') == 'menu-ready')
                app.key('ctrl+shift+k')
                self.assertEqual(dash.wait_report(lambda x: x.get('phase') == 'menu-activated')['id'], 'ping')

                main = app.main_window()
                app.resize(main, 1000, 700)
                size = dash.wait_report(lambda x: x.get('phase') == 'size' and x['width'] == 1000)
                self.assertEqual((size['width'], size['height'], size['type']), (1000, 700, 'Physical'))


if __name__ == '__main__':
    unittest.main()
