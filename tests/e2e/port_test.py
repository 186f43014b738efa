"""With every candidate port taken, the application stops before opening any window."""
import sys
import unittest

sys.path.insert(0, __import__('os').path.dirname(__file__))
from velmot_e2e import App, taken_ports, wait_for


class NoFreePort(unittest.TestCase):
    def test_exit_101(self):
        held = wait_for(lambda: _try_take(), timeout=120, what='the five candidate ports')
        try:
            with App() as app:
                self.assertEqual(app.wait(60), 101)
                self.assertIn('no free port available in desktop candidate set', app.stderr)
                self.assertEqual(app.stdout, '')
        finally:
            for s in held:
                s.close()


def _try_take():
    try:
        return taken_ports(range(51050, 51055))
    except OSError:
        return None  # another application test of another build tree holds one for now


if __name__ == '__main__':
    unittest.main()
