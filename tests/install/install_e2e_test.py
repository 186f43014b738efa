"""The installer's commands in the real application: the dashboard page calls install_velmot,
install_velmot_beta and update_velmot_beta and reports the installer events it received and
each call's answer, in the order they arrived.

The test build's release host is https://localhost:47445 (served here by
tests/fixtures/https_host.py with the build's test certificate). The installations are led to
fail before the privileged copy, so nothing is installed on this machine: the whole road
through sudo is tested by install_test and sudo_test.
"""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from velmot_e2e import App, Dashboard

HERE = os.path.dirname(os.path.abspath(__file__))
TLS_DIR = os.environ['VELMOT_TLS_DIR']
RELEASE_HOST = 'https://localhost:47445'
TOOL = '/usr/local/bin/velmot'

PAGE = """<script>
(async () => {
  const D = window.__DESKTOP__;
  const log = [];
  for (const name of ['install://progress', 'install://output', 'install://done']) {
    await D.event.listen(name, (e) => log.push([e.event, e.payload]));
  }
  const calls = [
    ['install_velmot', {}],
    ['install_velmot', {password: 'pw', other: 1}],
    ['install_velmot_beta', {password: ''}],
    ['update_velmot_beta', new Uint8Array([1])],
  ];
  const answers = [];
  for (const [name, args] of calls) {
    log.length = 0;
    const answer = await settle(D.core.invoke(name, args));
    log.push(['answer', answer]);
    answers.push(log.slice());
  }
  await report({phase: 'installer', answers});
})().catch((e) => report({phase: 'error', error: String(e)}));
</script>"""


def progress(percent, stage):
    return ['install://progress', {'percent': percent, 'stage': stage}]


def output(line):
    return ['install://output', {'line': line}]


def start_of(channel):
    return [progress(2, 'Detecting platform...'), output('Platform detected: linux/x64'),
            progress(3, 'Preparing...'),
            output('Downloading from %s/channels/%s/velmot-linux-x64.tar.gz' % (RELEASE_HOST, channel))]


class InstallerCommands(unittest.TestCase):
    def test_page_follows_installations_and_the_beta_update(self):
        work = tempfile.mkdtemp(prefix='velmot-install-e2e-')
        self.addCleanup(shutil.rmtree, work, True)
        routes = os.path.join(work, 'routes.json')
        with open(routes, 'w') as f:
            # The stable archive downloads in two pieces and does not unpack; beta is missing (404).
            json.dump({'/channels/stable/velmot-linux-x64.tar.gz': {'body': 'j' * 1000, 'chunks': [500, 500]}}, f)
        host = subprocess.Popen([sys.executable, '-u', os.path.join(HERE, '..', 'fixtures', 'https_host.py'),
                                 '--cert', os.path.join(TLS_DIR, 'localhost.crt'),
                                 '--key', os.path.join(TLS_DIR, 'localhost.key'),
                                 '--routes', routes, '--port', '47445'],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(host.wait)
        self.addCleanup(host.stdin.close)
        self.assertEqual(int(host.stdout.readline()), 47445)
        staging_root = os.path.join(work, 'tmp')
        os.mkdir(staging_root)

        with Dashboard() as dash:
            dash.page('/', PAGE)
            with App(env={'TMPDIR': staging_root}):
                report = dash.wait_report(lambda r: r.get('phase') in ('installer', 'error'), timeout=120)
        self.assertEqual(report.get('phase'), 'installer', report)
        missing, stable, beta, update = report['answers']

        # Without a password the call is refused at once, before any event.
        self.assertEqual(missing, [['answer', {'err': 'invalid args `password` for command `install_velmot`: '
                                                      'command install_velmot missing required key password'}]])

        self.assertEqual(stable[:-1], start_of('stable') + [
            progress(37, 'Downloading...'), progress(70, 'Downloading...'), output('Download complete'),
            progress(72, 'Extracting...'), output('Extracting tarball...')])
        self.assertEqual(stable[-1][0], 'answer')
        self.assertTrue(stable[-1][1].get('err', '').startswith('Extraction failed: '), stable[-1])

        self.assertEqual(beta, start_of('beta') + [['answer', {'err': 'Download failed: HTTP 404 Not Found'}]])

        # Both failed installations left their own owner-only staging directory behind.
        left = sorted(os.listdir(staging_root))
        self.assertEqual(len(left), 2, left)
        for name in left:
            self.assertTrue(name.startswith('velmot-install'), name)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(staging_root, name)).st_mode), 0o700)
        self.assertEqual(sorted(os.listdir(os.path.join(staging_root, n)) for n in left), [[], ['velmot.tar.gz']])

        self.assertEqual(update[0], output('Running: velmot update beta'))
        if not os.path.exists(TOOL):
            self.assertEqual(update[1:], [['answer', {'err': 'Failed to run velmot update beta: '
                                                              'No such file or directory (os error 2)'}]])
        else:
            self.assertEqual(update[-1][0], 'answer')
            self.assertEqual(update[-2][0], 'install://done')


if __name__ == '__main__':
    unittest.main()
