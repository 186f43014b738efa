"""The dashboard origin comes from settings.json: only the boolean true selects staging."""
import sys
import unittest

sys.path.insert(0, __import__('os').path.dirname(__file__))
from velmot_e2e import App, Dashboard, PROD, STAGING

PAGE = "<script>report({origin: location.origin, secret: typeof window.__DESKTOP_WS_SECRET__})</script>"


class StagingMode(unittest.TestCase):
    def test_origin_by_settings(self):
        cases = [
            ({'staging_mode': True}, STAGING),
            ({'staging_mode': 'true'}, PROD),
            (b'', PROD),
        ]
        for settings, expected in cases:
            with self.subTest(settings=settings), Dashboard() as dash:
                dash.page('/', PAGE)
                dash.page('/', PAGE, server='staging')
                with App(settings=settings):
                    r = dash.wait_report(lambda r: 'origin' in r)
                    self.assertEqual(r['origin'], expected)
                    # Both dashboard origins receive the page script.
                    self.assertEqual(r['secret'], 'string')


if __name__ == '__main__':
    unittest.main()
