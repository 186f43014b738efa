"""The Edit menu's accelerators relay undo and redo to the dashboard as Meta+Z key events."""
import sys
import time
import unittest

sys.path.insert(0, __import__('os').path.dirname(__file__))
from velmot_e2e import App, Dashboard, wait_for

PAGE = """<input id="field" value="typed">
<script>
let n = 0;
const seen = (where) => (e) => {
  if (e.code !== 'KeyZ') return;
  report({n: ++n, where, key: e.key, code: e.code, metaKey: e.metaKey, ctrlKey: e.ctrlKey, shiftKey: e.shiftKey,
          altKey: e.altKey, trusted: e.isTrusted, target: e.target === window ? 'window' : (e.target.id || e.target.nodeName)});
};
document.getElementById('field').addEventListener('keydown', seen('field'));
window.addEventListener('keydown', seen('window'));
addEventListener('load', () => { document.getElementById('field').focus(); report({ready: true}); });
</script>"""


class EditMenu(unittest.TestCase):
    def test_undo_and_redo_reach_the_page_as_meta_z(self):
        with Dashboard() as dash:
            dash.page('/', PAGE)
            with App() as app:
                dash.wait_report(lambda r: r.get('ready'))
                app.wait_focused(app.main_window())
                app.key('ctrl+z')
                undo = [dash.wait_report(lambda r: r.get('where') == w and not r['shiftKey']) for w in ('field', 'window')]
                app.key('ctrl+shift+z')
                redo = [dash.wait_report(lambda r: r.get('where') == w and r['shiftKey']) for w in ('field', 'window')]
                wait_for(lambda: len([r for r in dash.reports if 'where' in r]) >= 6, what='three events per press')
                time.sleep(0.5)  # and then a stretch in which no more come
                events = sorted((r for r in dash.reports if 'where' in r), key=lambda r: r['n'])  # posts may overtake
                # Per press: the focused field, the window as it bubbles up, then the window once
                # more (dispatched there itself, as nothing cancelled it). The real key press
                # never reaches the page: the menu's accelerator takes it.
                self.assertEqual([(e['where'], e['target'], e['shiftKey']) for e in events],
                                 [('field', 'field', False), ('window', 'field', False), ('window', 'window', False),
                                  ('field', 'field', True), ('window', 'field', True), ('window', 'window', True)])
                for event in events:
                    # What the relay makes: lower-case z, Meta instead of Control, untrusted.
                    self.assertEqual((event['key'], event['metaKey'], event['ctrlKey'], event['altKey'], event['trusted']),
                                     ('z', True, False, False, False), event)


if __name__ == '__main__':
    unittest.main()
