"""The installer's privileged copy through the real sudo.

Run as root (CI is): makes a throw-away user with a known password and a sudoers rule, runs
tests/install/install_harness as that user against a local HTTPS release host into a scratch
prefix, and removes the user and the rule afterwards, also when a test fails. While the
installations run, every process's command line and environment is watched for the password.
"""
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, '..', 'fixtures')
BIN_DIR = os.environ.get('VELMOT_BIN_DIR', '')
TLS_DIR = os.environ.get('VELMOT_TLS_DIR', '')
ARCHIVE_PATH = '/channels/stable/velmot-linux-x64.tar.gz'


def missing_prerequisite():
    if os.geteuid() != 0:
        return 'needs root (to make a throw-away user)'
    for tool in ('sudo', 'useradd', 'userdel', 'chpasswd', 'runuser', 'visudo'):
        if not shutil.which(tool):
            return '%s is not installed' % tool
    return None


class ProcWatch(threading.Thread):
    """Reads every /proc/*/cmdline and /proc/*/environ over and over until stopped."""

    def __init__(self, secret):
        super().__init__(daemon=True)
        self.secret = secret.encode()
        self.stop = threading.Event()
        self.hits = []
        self.sudo_seen = 0  # reads that found sudo -S running

    def run(self):
        while not self.stop.is_set():
            for pid in os.listdir('/proc'):
                if not pid.isdigit():
                    continue
                for name in ('cmdline', 'environ'):
                    try:
                        with open('/proc/%s/%s' % (pid, name), 'rb') as f:
                            data = f.read()
                    except OSError:
                        continue
                    if self.secret in data:
                        self.hits.append((pid, name, data[:200]))
                    if name == 'cmdline' and b'sudo\0-S\0' in data:
                        self.sudo_seen += 1


class RealSudo(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = missing_prerequisite()
        if why:
            raise unittest.SkipTest(why)
        cls.user = 'velmot-t%s' % secrets.token_hex(4)
        cls.password = 'pw-%s' % secrets.token_hex(12)
        cls.sudoers = '/etc/sudoers.d/velmot-test-%s' % cls.user
        cls.work = tempfile.mkdtemp(prefix='velmot-sudo-test-')
        cls.host = None
        cls.addClassCleanup(cls.undo)

        subprocess.run(['useradd', '--no-create-home', '--shell', '/bin/sh', cls.user], check=True)
        cls.user_made = True
        subprocess.run(['chpasswd'], input=('%s:%s\n' % (cls.user, cls.password)).encode(), check=True)
        # A password every time (no cached credentials between the cases), no lecture.
        rule = ('Defaults:%s timestamp_timeout=0, lecture=never\n%s ALL=(root) ALL\n' % (cls.user, cls.user))
        with open(cls.sudoers + '.tmp', 'w') as f:
            f.write(rule)
        os.chmod(cls.sudoers + '.tmp', 0o440)
        subprocess.run(['visudo', '-cqf', cls.sudoers + '.tmp'], check=True)
        os.rename(cls.sudoers + '.tmp', cls.sudoers)

        # Everything the user needs, readable where the user can reach it (the build tree may
        # not be).
        os.chmod(cls.work, 0o755)
        cls.harness = os.path.join(cls.work, 'install_harness')
        shutil.copy(os.path.join(BIN_DIR, 'install_harness'), cls.harness)
        os.chmod(cls.harness, 0o755)
        cls.cert = os.path.join(cls.work, 'localhost.crt')
        shutil.copy(os.path.join(TLS_DIR, 'localhost.crt'), cls.cert)
        os.chmod(cls.cert, 0o644)

        entries = [
            {'name': 'velmot', 'type': 'dir'},
            {'name': 'velmot/bin', 'type': 'dir'},
            {'name': 'velmot/bin/velmot', 'mode': 0o755, 'data': '#!/bin/sh\necho velmot 4.5.6\n'},
        ]
        spec = os.path.join(cls.work, 'entries.json')
        with open(spec, 'w') as f:
            json.dump(entries, f)
        archive = os.path.join(cls.work, 'velmot.tar.gz')
        subprocess.run([sys.executable, os.path.join(FIXTURES, 'make_archive.py'), archive, spec], check=True)
        # Two releases of many files each, on channels of their own, for installations that overlap.
        cls.releases = {}
        served = {ARCHIVE_PATH: {'file': archive}}
        for channel in ('one', 'two'):
            entries = [{'name': 'velmot', 'type': 'dir'}, {'name': 'velmot/bin', 'type': 'dir'},
                       {'name': 'velmot/bin/velmot', 'mode': 0o755, 'data': '#!/bin/sh\necho %s\n' % channel},
                       {'name': 'velmot/data', 'type': 'dir'}]
            entries += [{'name': 'velmot/data/%s-%03d' % (channel, i), 'random': 20000} for i in range(300)]
            path = os.path.join(cls.work, '%s.json' % channel)
            with open(path, 'w') as f:
                json.dump(entries, f)
            made = os.path.join(cls.work, '%s.tar.gz' % channel)
            subprocess.run([sys.executable, os.path.join(FIXTURES, 'make_archive.py'), made, path], check=True)
            cls.releases[channel] = sorted(e['name'] for e in entries)
            served['/channels/%s/velmot-linux-x64.tar.gz' % channel] = {'file': made}
        routes = os.path.join(cls.work, 'routes.json')
        with open(routes, 'w') as f:
            json.dump(served, f)
        cls.host = subprocess.Popen([sys.executable, '-u', os.path.join(FIXTURES, 'https_host.py'),
                                     '--cert', os.path.join(TLS_DIR, 'localhost.crt'),
                                     '--key', os.path.join(TLS_DIR, 'localhost.key'), '--routes', routes],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        cls.origin = 'https://localhost:%d' % int(cls.host.stdout.readline())

    @classmethod
    def undo(cls):
        if cls.host:
            cls.host.stdin.close()
            cls.host.wait()
        for path in (cls.sudoers, cls.sudoers + '.tmp'):
            if os.path.exists(path):
                os.remove(path)
        subprocess.run(['userdel', cls.user], stderr=subprocess.DEVNULL)
        shutil.rmtree(cls.work, ignore_errors=True)

    def case_folder(self, password):
        """A folder of the user's for one case: (its staging parent, its password file, a prefix)."""
        case = tempfile.mkdtemp(dir=self.work)
        os.chmod(case, 0o755)
        tmp = os.path.join(case, 'tmp')
        os.mkdir(tmp)
        shutil.chown(tmp, self.user)
        password_file = os.path.join(case, 'password')
        with open(password_file, 'w') as f:
            f.write(password)
        os.chmod(password_file, 0o600)
        shutil.chown(password_file, self.user)
        return tmp, password_file, os.path.join(case, 'prefix')

    def install(self, password):
        """Runs one installation as the user; answers (events, result, the prefix)."""
        tmp, password_file, prefix = self.case_folder(password)

        # An empty password is no text to look for: the correct one is watched for instead.
        watch = ProcWatch(password or self.password)
        watch.start()
        try:
            run = subprocess.run(['runuser', '-u', self.user, '--', self.harness, self.origin, self.cert, prefix,
                                  tmp, 'stable', password_file], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 timeout=120)
        finally:
            watch.stop.set()
            watch.join()
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = [json.loads(line) for line in run.stdout.decode().splitlines()]
        self.assertEqual(watch.hits, [], 'the password was seen in /proc')
        self.assertGreater(watch.sudo_seen, 0, 'sudo was never seen running')
        return lines[:-1], lines[-1]['result'], prefix

    def relayed(self, events):
        """The output lines between the copy's start and the next progress event or the end."""
        outputs = []
        started = False
        for e in events:
            if e['event'] == 'install://progress' and started:
                break
            if e['event'] == 'install://output' and started:
                outputs.append(e['payload']['line'])
            if e['event'] == 'install://output' and e['payload']['line'].startswith('Installing to '):
                started = True
        return outputs

    def test_correct_password_installs_as_root(self):
        events, result, prefix = self.install(self.password)
        self.assertIsNone(result, events)
        tool = os.path.join(prefix, 'lib', 'velmot', 'bin', 'velmot')
        self.assertEqual(os.readlink(os.path.join(prefix, 'bin', 'velmot')), tool)
        self.assertEqual(os.stat(tool).st_uid, 0)
        self.assertTrue(os.stat(tool).st_mode & 0o111)
        lines = [e['payload']['line'] for e in events if e['event'] == 'install://output']
        self.assertIn('Verified: velmot 4.5.6', lines)
        self.assertEqual(events[-1], {'event': 'install://done', 'payload': {'success': True}})
        self.assertEqual(os.listdir(os.path.dirname(prefix) + '/tmp'), [])

    def test_wrong_and_empty_passwords_are_refused(self):
        for password in ('not-' + self.password[::-1], ''):
            with self.subTest(password=password):
                events, result, prefix = self.install(password)
                self.assertEqual(result, 'Incorrect password. Please try again.')
                relayed = self.relayed(events)
                self.assertTrue(relayed, events)
                for line in relayed:
                    self.assertNotIn('Password:', line)
                    self.assertNotEqual(line, '')
                self.assertTrue(any('Sorry, try again.' in line or 'incorrect password' in line for line in relayed),
                                relayed)
                self.assertFalse(os.path.exists(prefix))
                self.assertNotIn('install://done', [e['event'] for e in events])

    def test_overlapping_installations_leave_one_whole_tree(self):
        # The copies of installations that overlap take turns: whatever the order, the install
        # directory is one release's whole tree and the link leads into it.
        tmp, password_file, prefix = self.case_folder(self.password)
        for round in range(4):
            channels = ['one', 'two', 'one'] if round % 2 else ['two', 'one', 'two']
            runs = [subprocess.Popen(['runuser', '-u', self.user, '--', self.harness, self.origin, self.cert, prefix,
                                      tmp, channel, password_file], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    for channel in channels]
            results = []
            for run in runs:
                out, err = run.communicate(timeout=240)
                self.assertEqual(run.returncode, 0, err)
                lines = [json.loads(line) for line in out.decode().splitlines()]
                results.append(lines[-1]['result'])
                if results[-1] is None:
                    self.assertEqual(lines[-2], {'event': 'install://done', 'payload': {'success': True}})
            self.assertEqual(results, [None] * len(runs), 'round %d' % round)
            lib = os.path.join(prefix, 'lib')
            self.assertEqual(sorted(os.listdir(lib)), ['velmot'], 'round %d' % round)
            tree = sorted(os.path.relpath(os.path.join(top, name), lib)
                          for top, dirs, files in os.walk(os.path.join(lib, 'velmot')) for name in dirs + files)
            tree.append('velmot')
            tree.sort()
            self.assertIn(tree, list(self.releases.values()), 'round %d: %d entries' % (round, len(tree)))
            link = os.path.join(prefix, 'bin', 'velmot')
            self.assertEqual(os.readlink(link), os.path.join(lib, 'velmot', 'bin', 'velmot'))
            self.assertEqual(subprocess.run([link], capture_output=True).stdout.decode().strip(),
                             'one' if tree == self.releases['one'] else 'two')


if __name__ == '__main__':
    unittest.main()
