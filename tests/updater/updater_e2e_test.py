"""The self-update in the real application: the dashboard calls check_for_updates and the page
API's updater against a local HTTPS release host on the test build's manifest port, with a
release signed by the build tree's test key; the install goes to a scratch copy of an
executable (VELMOT_TEST_UPDATE_TARGET), never to the test build being run."""
import json
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

from velmot_e2e import App, BIN_DIR, Dashboard, TLS_DIR, wait_for

SOURCE_DIR = os.environ['VELMOT_SOURCE_DIR']
KEY_DIR = os.environ['VELMOT_UPDATER_KEY_DIR']
MANIFEST_PORT = 47446
NAME = 'velmot-desktop-linux-x86_64'

PAGE = """<script>
(async () => {
  const D = window.__DESKTOP__;
  const events = [];
  for (const name of ['update://available', 'update://progress', 'update://ready'])
    await D.event.listen(name, (e) => events.push([e.event, e.payload]));
  const native = await settle(D.core.invoke('check_for_updates', {ignored: true}));
  // Page events travel apart from the answer: give the last one a moment.
  for (const end = Date.now() + 30000; Date.now() < end && !events.some((e) => e[0] === 'update://ready');)
    await new Promise((r) => setTimeout(r, 100));
  await report({phase: 'native', native, events: events.splice(0)});

  const update = await D.updater.check();
  const info = update && {version: update.version, currentVersion: update.currentVersion, date: update.date,
                          notes: update.notes};
  const early = await settle(update.install());
  const progress = [];
  const downloaded = await settle(update.download((e) => progress.push(e)));
  await report({phase: 'downloaded', info, early, downloaded, progress});
  await fetch('/go');  // held until the test has looked at the target
  const installed = await settle(update.install());
  const again = await settle(update.install());
  await report({phase: 'api', installed, again, events});
})().catch((e) => report({phase: 'error', error: String(e)}));
</script>"""


class SelfUpdate(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='velmot-update-e2e-')
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.release = os.urandom(200000)
        release_path = os.path.join(self.tmp, NAME)
        with open(release_path, 'wb') as f:
            f.write(self.release)
        subprocess.run(['minisign', '-S', '-s', os.path.join(KEY_DIR, 'minisign.key'), '-m', release_path,
                        '-t', 'file:%s version:0.8.0' % NAME], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL)
        with open(release_path + '.minisig') as f:
            signature = f.read()
        manifest = {'version': '0.8.0', 'pub_date': '2026-12-01T10:00:00Z', 'notes': 'Signed and sealed',
                    'platforms': {'linux-x86_64': {'url': 'https://localhost:%d/files/%s' % (MANIFEST_PORT, NAME),
                                                   'signature': signature}}}
        self.routes = os.path.join(self.tmp, 'routes.json')
        self.serve({'/channels/stable/latest.json': {'body': json.dumps(manifest)},
                    '/files/' + NAME: {'file': release_path}})
        routes = self.routes
        # The host ends when its standard input does.
        self.host = subprocess.Popen(['/usr/bin/python3', os.path.join(SOURCE_DIR, 'tests/fixtures/https_host.py'),
                                      '--cert', os.path.join(TLS_DIR, 'localhost.crt'),
                                      '--key', os.path.join(TLS_DIR, 'localhost.key'),
                                      '--routes', routes, '--port', str(MANIFEST_PORT)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(self.host.wait)
        self.addCleanup(self.host.stdin.close)
        self.assertEqual(self.host.stdout.readline().strip(), str(MANIFEST_PORT).encode())
        self.target = os.path.join(self.tmp, 'velmot-desktop')
        with open(self.target, 'wb') as f:
            f.write(b'#!/bin/sh\necho 0.7.0\n')
        os.chmod(self.target, 0o750)

    def serve(self, routes):
        with open(self.routes, 'w') as f:
            json.dump(routes, f)

    def test_dashboard_updates_through_the_command_and_the_page_api(self):
        with Dashboard() as dash:
            dash.page('/', PAGE)
            dash.stall('/go')
            with App(env={'VELMOT_TEST_UPDATE_TARGET': self.target}):
                native = dash.wait_report(lambda r: r.get('phase') in ('native', 'error'), timeout=120)
                self.assertEqual(native['phase'], 'native', native)
                self.assertEqual(native['native'], {'ok': None})
                events = native['events']
                self.assertEqual(events[0], ['update://available', {'version': '0.8.0'}])
                self.assertEqual(events[-1], ['update://ready', {}])
                percents = [e[1]['percent'] for e in events[1:-1]]
                self.assertTrue(percents and all(e[0] == 'update://progress' for e in events[1:-1]), events)
                self.assertEqual(percents[-1], 100)
                self.assertEqual(percents, sorted(percents))
                with open(self.target, 'rb') as f:
                    self.assertEqual(f.read(), self.release)
                self.assertEqual(stat.S_IMODE(os.stat(self.target).st_mode), 0o750)

                # The page API: the offer's metadata, a download with its progress, then install.
                os.remove(self.target)
                with open(self.target, 'wb') as f:
                    f.write(b'old')
                os.chmod(self.target, 0o755)
                downloaded = dash.wait_report(lambda r: r.get('phase') in ('downloaded', 'error'), timeout=120)
                self.assertEqual(downloaded['phase'], 'downloaded', downloaded)
                self.assertEqual(downloaded['info'], {'version': '0.8.0', 'currentVersion': '0.7.0',
                                                      'date': '2026-12-01T10:00:00Z', 'notes': 'Signed and sealed'})
                self.assertEqual(downloaded['early'], {'err': 'The update has not been downloaded yet'})
                self.assertEqual(downloaded['downloaded'], {'ok': None})
                progress = downloaded['progress']
                self.assertEqual(progress[-1], {'type': 'finished'})
                self.assertEqual(sum(p['length'] for p in progress[:-1]), len(self.release))
                self.assertTrue(all(p == {'type': 'progress', 'length': p['length'], 'total': len(self.release)}
                                    for p in progress[:-1]), progress)
                with open(self.target, 'rb') as f:
                    self.assertEqual(f.read(), b'old')  # downloaded, not yet installed
                dash.release()

                done = dash.wait_report(lambda r: r.get('phase') in ('api', 'error'), timeout=60)
                self.assertEqual(done['phase'], 'api', done)
                self.assertEqual(done['installed'], {'ok': None})
                self.assertEqual(done['again']['err'][:len('No update with id')], 'No update with id')
                self.assertEqual(done['events'], [])  # the page API's download sends no update:// event
                with open(self.target, 'rb') as f:
                    self.assertEqual(f.read(), self.release)
                self.assertEqual(stat.S_IMODE(os.stat(self.target).st_mode), 0o755)

    def test_a_second_update_in_one_session_replaces_the_file_at_the_same_path(self):
        # A copy of the test build updates itself (no target given): after the first update
        # the running image is a removed file, and the second update goes to its path again.
        app_dir = os.path.join(self.tmp, 'app')
        os.mkdir(app_dir)
        program = os.path.join(app_dir, 'velmot-desktop-test')
        shutil.copy2(os.path.join(BIN_DIR, 'velmot-desktop-test'), program)
        page = """<script>
        (async () => {
          const first = await settle(window.__DESKTOP__.core.invoke('check_for_updates'));
          await fetch('/go');  // held until the test has put another file at the path
          const second = await settle(window.__DESKTOP__.core.invoke('check_for_updates'));
          await report({first, second});
        })().catch((e) => report({error: String(e)}));
        </script>"""
        with Dashboard() as dash:
            dash.page('/', page)
            dash.stall('/go')
            with App(program=program, env={'VELMOT_TEST_UPDATE_TARGET': ''}):
                wait_for(lambda: open(program, 'rb').read() == self.release, timeout=120, what='the first update')
                os.remove(program)
                with open(program, 'wb') as f:
                    f.write(b'replaced by a package manager')
                os.chmod(program, 0o751)
                dash.release()
                done = dash.wait_report(lambda r: 'second' in r or 'error' in r, timeout=120)
                self.assertEqual((done.get('first'), done.get('second')), ({'ok': None}, {'ok': None}), done)
                with open(program, 'rb') as f:
                    self.assertEqual(f.read(), self.release)
                self.assertEqual(stat.S_IMODE(os.stat(program).st_mode), 0o751)

    def test_a_signal_ends_the_application_through_its_exit_and_removes_the_partial_update(self):
        release_path = os.path.join(self.tmp, NAME)
        with open(os.path.join(self.tmp, 'routes.json')) as f:
            routes = json.load(f)
        routes['/files/' + NAME] = {'file': release_path, 'stall_after': 50000}
        self.serve(routes)
        page = """<script>
        window.__DESKTOP__.core.invoke('check_for_updates');
        </script>"""
        folder = os.path.dirname(self.target)
        partial = lambda: [n for n in os.listdir(folder) if n.startswith('.velmot-desktop.update-')]
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name), Dashboard() as dash:
                dash.page('/', page)
                with App(env={'VELMOT_TEST_UPDATE_TARGET': self.target}) as app:
                    wait_for(lambda: partial() and os.path.getsize(os.path.join(folder, partial()[0])) >= 50000,
                             timeout=120, what='the stalled download')
                    os.kill(app.proc.pid, sig)
                    self.assertEqual(app.wait(60), 0, app.stderr)
                    self.assertEqual(partial(), [])
                    with open(self.target, 'rb') as f:
                        self.assertEqual(f.read(), b'#!/bin/sh\necho 0.7.0\n')


if __name__ == '__main__':
    unittest.main()
