"""Start-up benchmark: exec to the splash page's first paint, and the UI process's resident set
after the hand-over, for the application (test build) and for two minimal WebKitGTK programs that
show the same page, alone ("minimal") and beside a hidden second view on the dashboard, as the
application's hidden main window ("two-view"), in turn in the same run. Prints figures; asserts
nothing."""
import os
import statistics
import sys
import time

ROOT = os.path.join(os.path.dirname(__file__), '..', '..')
sys.path.insert(0, os.path.join(ROOT, 'tests', 'e2e'))
from velmot_e2e import App, Dashboard, PROD, TLS_DIR, wait_for  # noqa: E402

ROUNDS = int(os.environ.get('BENCH_ROUNDS', '7'))
SETTLE = 2.0
DASHBOARD = "<script>addEventListener('load', () => report({dashboard: 'loaded'}));</script>"


def one(dash, app_factory, handed_over):
    dash.reports.clear()
    # The dashboard waits until the splash page has reported its paint (the hand-over would
    # close the splash window and cut the report off).
    dash.stall('/')
    with app_factory() as app:
        painted = dash.wait_report(lambda r: 'painted' in r, timeout=60)['painted']
        dash.release()
        handed_over(app)
        time.sleep(SETTLE)
        return painted - app.started_at * 1000.0, app.rss_kib()


def main():
    minimal_args = [os.path.join(ROOT, 'app-config', 'assets', 'splashscreen.html'),
                    os.path.join(ROOT, 'tests', 'e2e', 'splash_probe.js'),
                    os.path.join(TLS_DIR, 'localhost.crt'), PROD + '/']
    results = {'velmot': [], 'minimal': [], 'two-view': []}
    with Dashboard() as dash:
        dash.page('/', DASHBOARD)

        def app_handed_over(app):
            dash.wait_report(lambda r: r.get('dashboard') == 'loaded', timeout=60)
            wait_for(lambda: len(app.windows()) == 1, what='hand-over')

        for _ in range(ROUNDS):
            results['velmot'].append(one(dash, App, app_handed_over))
            results['minimal'].append(one(dash, lambda: App(program='minimal_webview', args=minimal_args), lambda app: None))
            results['two-view'].append(one(dash, lambda: App(program='minimal_webview', args=minimal_args + [PROD + '/']),
                                           lambda app: None))

    def summary(name):
        ms = [r[0] for r in results[name]]
        rss = [r[1] / 1024.0 for r in results[name]]
        return statistics.median(ms), statistics.median(rss), ms, rss

    v_ms, v_rss, v_all, _ = summary('velmot')
    m_ms, m_rss, m_all, _ = summary('minimal')
    t_ms, _, t_all, _ = summary('two-view')
    print('start-up to splash first paint, median of %d (ms): velmot %.0f, minimal %.0f, two-view %.0f'
          % (ROUNDS, v_ms, m_ms, t_ms))
    print('  all runs: velmot %s; minimal %s; two-view %s'
          % ([round(x) for x in v_all], [round(x) for x in m_all], [round(x) for x in t_all]))
    ratios = [v / t for v, t in zip(v_all, t_all)]
    print('  ratio velmot/two-view: %.2f (goal <= 1.05); median of the round ratios %.2f; velmot/minimal %.2f'
          % (v_ms / t_ms, statistics.median(ratios), v_ms / m_ms))
    print('UI-process RSS after the hand-over, median (MiB): velmot %.1f, minimal %.1f, difference %+.1f (target <= +20)'
          % (v_rss, m_rss, v_rss - m_rss))


if __name__ == '__main__':
    main()
