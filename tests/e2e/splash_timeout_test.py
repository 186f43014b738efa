"""A dashboard that never finishes loading: 20 s after start the splash page shows its error
text, and the main window stays hidden."""
import sys
import time
import unittest

sys.path.insert(0, __import__('os').path.dirname(__file__))
from velmot_e2e import App, Dashboard, wait_for


class SplashTimeout(unittest.TestCase):
    def test_error_text_revealed(self):
        with Dashboard() as dash:
            dash.stall('/')
            # Stamped before the start: the application's 20 s cannot begin before it, so the
            # time measured from here is never shorter than they are.
            started = time.monotonic()
            with App() as app:
                dash.wait_report(lambda r: r.get('page') == 'splash' and r.get('loaded'))
                splash = wait_for(lambda: [w for w, _ in app.windows()], what='the splash window shown')
                self.assertTrue(app.is_splash(splash[0]), app.window_state())
                shown = dash.wait_report(lambda r: r.get('page') == 'splash' and 'loadError' in r, timeout=60)
                self.assertGreater(time.monotonic() - started, 10)
                self.assertEqual(shown['loadError'], 'block')
                self.assertEqual(shown['text'], 'Something went wrong.\nReminder: an internet connection is required to load Velmot.')
                self.assertEqual([w for w, _ in app.windows()], splash, app.window_state())  # still the splash alone


if __name__ == '__main__':
    unittest.main()
