"""The native commands in the real application: called by the test dashboard through the real
bridge, the settings file they leave behind, and the settings read back at the next start."""
import json
import os
import unittest

from velmot_e2e import App, Dashboard, STAGING

TOOL = '/usr/local/bin/velmot'

# Each entry: [command, arguments] (a string 'bytes' stands for a bytes payload).
CALLS_SCRIPT = """<script>
(async () => {
  const D = window.__DESKTOP__;
  const results = [];
  for (const [name, args] of %s) {
    const payload = args === 'bytes' ? new Uint8Array([1, 2, 3]) : args;
    results.push(await settle(D.core.invoke(name, payload)));
  }
  await report({phase: %s, origin: location.origin, results});
})().catch((e) => report({phase: 'error', error: String(e)}));
</script>"""


def calls_page(phase, calls):
    return CALLS_SCRIPT % (json.dumps(calls), json.dumps(phase))


def args_error(key, command, reason):
    return {'err': 'invalid args `%s` for command `%s`: %s' % (key, command, reason)}


class NativeCommands(unittest.TestCase):
    def run_calls(self, app_kwargs, phase, calls, server='prod'):
        with Dashboard() as dash:
            dash.page('/', calls_page(phase, calls), server=server)
            with App(**app_kwargs) as app:
                report = dash.wait_report(lambda r: r.get('phase') in (phase, 'error'), timeout=60)
                self.assertEqual(report.get('phase'), phase, report)
                path = os.path.join(app.data_dir, 'settings.json')
                written = None
                if os.path.exists(path):
                    with open(path, 'rb') as f:
                        written = f.read()
                # Every settings file under the application's temporary folder (its HOME and
                # working directory).
                found = sorted(os.path.relpath(os.path.join(d, 'settings.json'), app.tmp)
                               for d, _, files in os.walk(app.tmp) if 'settings.json' in files)
                return report, written, found

    def test_dashboard_calls_the_six_commands(self):
        calls = [
            ['get_wsl_distro', {}],
            ['get_staging_mode', 'bytes'],
            ['set_wsl_distro', {'distro': 'Übuntu\t22.04', 'password': 'x'}],
            ['set_staging_mode', {'enabled': True}],
            ['get_wsl_distro', ['ignored']],
            ['get_staging_mode', {}],
            ['set_wsl_distro', {}],
            ['set_wsl_distro', 'bytes'],
            ['set_staging_mode', {'enabled': 'true'}],
            ['set_staging_mode', [True]],
            ['is_velmot_installed', {}],
            ['get_velmot_version', 'bytes'],
            ['install_velmot', {'password': 'x'}],
            ['check_for_updates', {}],
        ]
        report, written, _ = self.run_calls({}, 'dashboard', calls)
        installed = os.path.exists(TOOL)
        results = report['results']
        self.assertEqual(results[:10], [
            {'ok': None},
            {'ok': False},
            {'ok': None},
            {'ok': None},
            {'ok': 'Übuntu\t22.04'},
            {'ok': True},
            args_error('distro', 'set_wsl_distro', 'command set_wsl_distro missing required key distro'),
            args_error('distro', 'set_wsl_distro',
                       'command set_wsl_distro expected a value for key distro but the IPC call used a bytes payload'),
            args_error('enabled', 'set_staging_mode', 'invalid type: string "true", expected a boolean'),
            args_error('enabled', 'set_staging_mode', 'command set_staging_mode missing required key enabled'),
        ])
        self.assertEqual(results[10], {'ok': installed})
        if not installed:
            self.assertEqual(results[11], {'ok': None})
        else:
            self.assertIn('ok', results[11])
        # The installer runs: the test build's release host (localhost:47445) is not served here,
        # unless another suite serves it at this moment with an archive that does not unpack.
        self.assertIn('err', results[12])
        self.assertTrue(results[12]['err'].startswith(('Download failed: ', 'Extraction failed: ')), results[12])
        # The self-updater runs too, and finds no release host here (the harness points any
        # install at a scratch path, never at the test build).
        self.assertIn('err', results[13])
        self.assertNotEqual(results[13], {'err': 'Command check_for_updates not found'})
        self.assertEqual(written, '{\n  "staging_mode": true,\n  "wsl_distro": "Übuntu\\t22.04"\n}'.encode())

    def test_settings_are_read_at_the_next_start(self):
        # staging_mode true opens the staging dashboard, a granted origin as well; members the
        # system does not use survive the next write, sorted and in the written layout.
        seeded = b'{"wsl_distro":"Debian","staging_mode":true,"zz":{"b":1,"a":[]}}'
        calls = [['get_staging_mode', {}], ['get_wsl_distro', {}], ['set_staging_mode', {'enabled': False}],
                 ['get_staging_mode', {}]]
        report, written, _ = self.run_calls({'settings': seeded}, 'staging', calls, server='staging')
        self.assertEqual(report['origin'], STAGING)
        self.assertEqual(report['results'], [{'ok': True}, {'ok': 'Debian'}, {'ok': None}, {'ok': False}])
        self.assertEqual(written, b'{\n  "staging_mode": false,\n  "wsl_distro": "Debian",\n'
                                  b'  "zz": {\n    "a": [],\n    "b": 1\n  }\n}')

    def test_unparsable_file_and_relative_xdg_data_home(self):
        # A byte-order mark makes the file unparsable: production, and the getters' defaults.
        # XDG_DATA_HOME that is not absolute is ignored: the file stays under ~/.local/share.
        seeded = b'\xef\xbb\xbf{"staging_mode": true, "wsl_distro": "Debian"}'
        calls = [['get_staging_mode', {}], ['get_wsl_distro', {}], ['set_wsl_distro', {'distro': ''}],
                 ['get_wsl_distro', {}]]
        report, written, found = self.run_calls({'settings': seeded, 'env': {'XDG_DATA_HOME': 'relative/data'}},
                                              'fallback', calls)
        self.assertEqual(report['results'], [{'ok': False}, {'ok': None}, {'ok': None}, {'ok': ''}])
        self.assertEqual(written, b'{\n  "wsl_distro": ""\n}')
        self.assertEqual(found, ['home/.local/share/com.dranvik.velmot-desktop/settings.json'])


if __name__ == '__main__':
    unittest.main()
