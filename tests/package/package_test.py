"""The built Debian and RPM packages: what they hold, what they depend on, lintian, and the .deb
installed on this machine with apt-get, started from its menu entry's command under Xvfb until
its local server answers, then removed again. Needs root (or sudo) for apt-get.

Installing a system package is machine-wide: a lock file keeps two trees on one machine from
installing and removing it at the same time."""
import configparser
import fcntl
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from PIL import Image

from velmot_e2e import App, wait_for

PACKAGES = os.environ['VELMOT_PACKAGE_DIR']
ICONS = os.environ['VELMOT_ICON_DIR']
NAME, VERSION = 'velmot-desktop', '0.7.0'
SUMMARY = 'AI-powered desktop app for managing and automating system setup'
DEB = os.path.join(PACKAGES, '%s_%s_amd64.deb' % (NAME, VERSION))
ENTRY = '/usr/share/applications/velmot-desktop.desktop'
# Installed icon -> (side, the build tree's file it must be).
THEME_ICONS = {
    '/usr/share/icons/hicolor/32x32/apps/velmot-desktop.png': (32, '32x32.png'),
    '/usr/share/icons/hicolor/128x128/apps/velmot-desktop.png': (128, '128x128.png'),
    '/usr/share/icons/hicolor/256x256/apps/velmot-desktop.png': (256, '128x128@2x.png'),
}
FILES = {'/usr/bin/velmot-desktop', ENTRY, *THEME_ICONS}
# What the application runs beyond its libraries.
PROGRAM_DEPENDENCIES = ['xdg-utils', 'ca-certificates', 'sudo']
# lintian's errors about what the packages leave out on purpose, as they carry no descriptive
# or legal texts: the long description, the changelog and the copyright file.
LEFT_OUT_ON_PURPOSE = ['extended-description-is-empty', 'no-changelog', 'no-copyright-file']
SUDO = [] if os.geteuid() == 0 else ['sudo']


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, check=True, **kw).stdout


def rpm_file():
    found = glob.glob(os.path.join(PACKAGES, '%s-%s-*.x86_64.rpm' % (NAME, VERSION)))
    assert len(found) == 1, 'expected one .rpm in %s, found %s' % (PACKAGES, found)
    return found[0]


def installed():
    out = subprocess.run(['dpkg-query', '-W', '-f=${Status}', NAME], capture_output=True, text=True).stdout
    return out == 'install ok installed'


class Contents(unittest.TestCase):
    def test_deb_holds_the_application_files_and_nothing_else(self):
        files = {}
        for line in run('dpkg-deb', '-c', DEB).splitlines():
            perms, owner, _size, _date, _time, path = line.split(None, 5)
            self.assertEqual(owner, 'root/root', line)
            if not perms.startswith('d'):
                files[path.removeprefix('.')] = perms
        self.assertEqual(set(files), FILES)
        self.assertEqual(files['/usr/bin/velmot-desktop'], '-rwxr-xr-x')

    def test_rpm_holds_the_application_files_and_owns_no_system_directory(self):
        self.assertEqual(set(run('rpm', '-qlp', rpm_file()).split()), FILES)

    def test_deb_fields_and_dependencies(self):
        fields = {k: run('dpkg-deb', '-f', DEB, k).strip()
                  for k in ('Package', 'Version', 'Architecture', 'Section', 'Depends')}
        self.assertEqual((fields['Package'], fields['Version'], fields['Architecture'], fields['Section']),
                         (NAME, VERSION, 'amd64', 'utils'))
        depends = {d.split()[0] for d in fields['Depends'].split(', ')}
        # From dpkg-shlibdeps: the web engine (which ships its own helper processes) and GTK.
        # Named by hand: libcurl is opened at the first transfer, not linked.
        for pkg in ['libwebkit2gtk-4.1-0', 'libgtk-3-0', 'libc6', 'libcurl4', *PROGRAM_DEPENDENCIES]:
            self.assertIn(pkg, depends)

    def test_rpm_fields_and_requires(self):
        rpm = rpm_file()
        self.assertEqual(run('rpm', '-qp', '--qf', '%{NAME} %{VERSION} %{ARCH}', rpm), '%s %s x86_64' % (NAME, VERSION))
        # Not relocatable: the menu entry and the icons are only found under /usr.
        self.assertEqual(run('rpm', '-qp', '--qf', '[%{PREFIXES}]', rpm), '')
        requires = {r.split()[0] for r in run('rpm', '-qp', '--requires', rpm).splitlines()}
        for req in ['libwebkit2gtk-4.1.so.0()(64bit)', 'libgtk-3.so.0()(64bit)', 'libcurl.so.4()(64bit)',
                    *PROGRAM_DEPENDENCIES]:
            self.assertIn(req, requires)

    def test_packaged_entry_and_icons(self):
        with tempfile.TemporaryDirectory() as root:
            run('dpkg-deb', '-x', DEB, root)
            entry = root + ENTRY
            check = subprocess.run(['desktop-file-validate', entry], capture_output=True, text=True)
            self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ''))
            parser = configparser.ConfigParser(interpolation=None)
            parser.optionxform = str
            parser.read(entry)
            self.assertEqual(dict(parser['Desktop Entry']), {
                'Type': 'Application', 'Name': 'VelmotApp', 'Comment': SUMMARY, 'Exec': 'velmot-desktop',
                'Icon': 'velmot-desktop', 'Terminal': 'false', 'Categories': 'Utility;'})
            for path, (side, built) in THEME_ICONS.items():
                with self.subTest(path), Image.open(root + path) as im:
                    self.assertEqual((im.format, im.size), ('PNG', (side, side)))
                    with open(root + path, 'rb') as a, open(os.path.join(ICONS, built), 'rb') as b:
                        self.assertEqual(a.read(), b.read())
            self.assertIn('stripped', run('file', '-b', root + '/usr/bin/velmot-desktop').strip().split(', '))

    def test_lintian_finds_no_error_and_no_hardening_gap(self):
        # --display-info: some hardening tags (hardening-no-bindnow) are only informational.
        # lintian leaves a cache file of its own (mldbm-elf-*) in its temporary directory.
        with tempfile.TemporaryDirectory() as tmp:
            check = subprocess.run(['lintian', '--display-info', '--suppress-tags', ','.join(LEFT_OUT_ON_PURPOSE), DEB],
                                   capture_output=True, text=True, env=dict(os.environ, TMPDIR=tmp))
        lines = check.stdout.splitlines()
        self.assertEqual([line for line in lines if line.startswith('E:')], [], check.stdout + check.stderr)
        self.assertEqual([line for line in lines if ' hardening-' in line], [], check.stdout)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_executable_is_hardened(self):
        with tempfile.TemporaryDirectory() as root:
            run('dpkg-deb', '-x', DEB, root)
            program = root + '/usr/bin/velmot-desktop'
            header = run('readelf', '-h', '-d', '-l', '-W', program)
            self.assertRegex(header, r'Type:\s+DYN')  # position-independent
            self.assertRegex(header, r'\(FLAGS\)\s+BIND_NOW')
            self.assertRegex(header, r'\(FLAGS_1\)\s+Flags:.*\bNOW\b.*\bPIE\b')
            self.assertIn('GNU_RELRO', header)
            symbols = run('readelf', '--dyn-syms', '-W', program)
            self.assertIn('__stack_chk_fail', symbols)
            self.assertRegex(symbols, r'\b__\w+_chk\b')  # fortified calls (__memcpy_chk, ...)


class Installed(unittest.TestCase):
    def test_installs_starts_from_its_entry_and_removes(self):
        # Two runs on one machine install the same system package: they take turns. A lock file
        # stays where it is (removing it would let two holders lock two files), so it lives
        # where lock files belong, not in the temporary directory.
        lock_dir = '/run/lock' if os.path.isdir('/run/lock') else tempfile.gettempdir()
        with open(os.path.join(lock_dir, 'velmot-package-test.lock'), 'w') as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            env = dict(os.environ, DEBIAN_FRONTEND='noninteractive')
            try:
                # apt-get wants a path with a slash to take a local file.
                subprocess.run(SUDO + ['apt-get', 'install', '-y', '-q', './' + os.path.basename(DEB)],
                               cwd=PACKAGES, env=env, check=True, capture_output=True)
                self.assertTrue(installed())
                self.assertEqual(set(run('dpkg', '-L', NAME).split()) & FILES, FILES)
                self.start_from_entry()
            finally:
                subprocess.run(SUDO + ['apt-get', 'remove', '-y', '-q', NAME], env=env, check=True, capture_output=True)
            self.assertFalse(installed())
            for path in FILES:
                self.assertFalse(os.path.exists(path), path)

    def start_from_entry(self):
        parser = configparser.ConfigParser(interpolation=None)
        parser.read(ENTRY)
        program = shutil.which(parser['Desktop Entry']['Exec'].split()[0])
        self.assertEqual(program, '/usr/bin/velmot-desktop')
        # The production build loads the hosted dashboard, which this machine cannot reach; the
        # local server starts all the same once the main window is built.
        with App(program=program) as app:
            port = wait_for(lambda: re.search(r'Velmot server listening on localhost:(\d+)', app.stdout),
                            timeout=90, what='the server line').group(1)
            self.assertIn(int(port), range(51050, 51055))
            status = run('curl', '-s', '-o', '/dev/null', '-w', '%{http_code}', '-X', 'POST',
                         'http://localhost:%s/session' % port)
            self.assertEqual(status, '401')  # answered, and the token check holds
            self.assertIsNone(app.proc.poll(), app.stderr)


if __name__ == '__main__':
    unittest.main(verbosity=2)
