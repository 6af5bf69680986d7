"""The real client under Xvfb behaving like a desktop browser window: a crashed page comes back,
an unreachable CRM comes back by itself, the browser keys, window.close() in pop-ups."""
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

BUILD = os.environ.get("MERIVANE_BUILD", os.path.join(os.path.dirname(__file__), "../../build-test"))
BINARY = os.path.join(BUILD, "src", "app", "merivane")

FULL_PAGE = "<style>html,body{margin:0;height:100%}</style>"

# Reports every load, and the view's width whenever it changes (zooming changes it).
LOAD_REPORTER = """
<script>
// pageshow also fires for a page taken back from the back-forward cache.
window.addEventListener('pageshow', () => report({kind: 'load', path: location.pathname, width: innerWidth}));
let lastWidth = innerWidth;
setInterval(() => {
  if (innerWidth !== lastWidth) { lastWidth = innerWidth; report({kind: 'width', width: innerWidth}); }
}, 100);
</script>
"""

# Every key with a character that reaches the page is recorded; "x" sends the record.
KEY_RECORDER = """
<script>
const keys = [];
window.addEventListener('keydown', (e) => {
  if (e.key.length !== 1) return;
  keys.push(e.key);
  if (e.key === 'x') setTimeout(() => report({kind: 'keys', keys: keys.splice(0)}), 50);
}, true);
</script>
"""

BROWSER_PAGE = harness.REPORT_JS + FULL_PAGE + LOAD_REPORTER + KEY_RECORDER + """
<title>one</title>
<a id=next href="/two/" style="display:block;height:200px">next page</a>
<div style="height:6000px"></div>
<p id=needle>a haystack with the needle in it</p>
<script>
let lastScroll = 0;
setInterval(() => {
  if (scrollY !== lastScroll) { lastScroll = scrollY; report({kind: 'scroll', y: scrollY}); }
}, 100);
</script>
"""

LATER_PORT = 18099
LATER = f"http://127.0.0.1:{LATER_PORT}/later/"
UNREACHABLE_PAGE = harness.REPORT_JS + FULL_PAGE + LOAD_REPORTER + f"""
<a href="{LATER}" style="display:block;height:200px">a server that is not there yet</a>
"""

SECOND_PAGE = harness.REPORT_JS + FULL_PAGE + LOAD_REPORTER + "<title>two</title>"

CLOSING_PAGE = harness.REPORT_JS + FULL_PAGE + LOAD_REPORTER + """
<div id=close style="height:100%">click to close</div>
<script>
document.getElementById('close').addEventListener('click', () => {
  report({kind: 'closing', path: location.pathname});
  setTimeout(() => window.close(), 200);
});
</script>
"""

OPENER_PAGE = CLOSING_PAGE + "<script>setTimeout(() => window.open('/popup/'), 300);</script>"


def taviro_lines(client):
    return [line for line in client.stderr().splitlines() if line.startswith("[taviro] ")]


def web_processes(client):
    """Process ids of the client's web processes (children named WebKitWebProcess)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == client.proc.pid and name.startswith("WebKitWebProces"):
            found.append(int(pid))
    return found


class BrowserClientTest(harness.XvfbTestCase):
    def focus(self, client, window):
        client.xdo("windowraise", window)
        client.xdo("windowfocus", "--sync", window)

    def loads(self, site, path):
        return site.next_report(match=lambda r: r["kind"] == "load" and r["path"] == path)

    def test_a_crashed_page_is_reloaded_and_a_crash_loop_backs_off(self):
        pages = {"/login/": BROWSER_PAGE}
        with harness.CrmSite(pages) as site, harness.Client(BINARY, self.x.display) as client:
            client.wait_window()
            self.loads(site, "/login/")

            def crash():
                [pid] = harness.wait_for(lambda: web_processes(client), what="the web process")
                os.kill(pid, signal.SIGKILL)
                harness.wait_for(lambda: pid not in web_processes(client), what="the kill")

            crash()
            self.loads(site, "/login/")  # the page is back without a key pressed
            self.assertEqual(len(taviro_lines(client)), 1, taviro_lines(client))
            self.assertIn("main", taviro_lines(client)[0])
            self.assertIn("重新加载页面", taviro_lines(client)[0])

            # Crashing again and again: the second reload waits, the third crash shows the
            # placeholder page and plans the next reload much later.
            crash()
            self.loads(site, "/login/")
            crash()
            harness.wait_for(lambda: len(taviro_lines(client)) == 3, what="the third line")
            self.assertIn("显示占位页", taviro_lines(client)[2])
            self.assertIn("30 秒后", taviro_lines(client)[2])
            before = site.requests.count("/login/")
            time.sleep(5)
            self.assertEqual(site.requests.count("/login/"), before, "the crash loop did not back off")
            self.assertIsNone(client.proc.poll())

    def test_an_unreachable_crm_comes_back_by_itself(self):
        # The client starts while nothing listens on the CRM address.
        with harness.Client(BINARY, self.x.display) as client:
            client.wait_window()
            harness.wait_for(lambda: any("无法连接" in l for l in taviro_lines(client)),
                             what="the unreachable line", timeout=30)
            time.sleep(2)
            with harness.CrmSite({"/login/": UNREACHABLE_PAGE}) as site:
                self.loads(site, "/login/")  # within the back-off, no key pressed
                self.assertIsNone(client.proc.poll())
                # A navigation that fails later in the session.
                [main] = client.windows()
                client.xdo("mousemove", "--window", main, "100", "100")
                client.xdo("click", "1")
                harness.wait_for(lambda: any(LATER in l for l in taviro_lines(client)),
                                 what="the second unreachable line")
            with harness.CrmSite({"/later/": SECOND_PAGE}, port=LATER_PORT) as later:
                self.loads(later, "/later/")

    def test_browser_keys(self):
        pages = {"/login/": BROWSER_PAGE, "/two/": SECOND_PAGE}
        with harness.CrmSite(pages) as site, harness.Client(BINARY, self.x.display) as client:
            [main] = client.wait_window()
            width = self.loads(site, "/login/")["width"]
            time.sleep(0.5)  # the watcher has adapted the window by now
            self.focus(client, main)

            for keys in (["F5"], ["ctrl+r"]):
                client.xdo("key", *keys)
                self.loads(site, "/login/")

            def zoomed(*keys, wheel=None):
                if wheel:
                    client.xdo("mousemove", "--window", main, "400", "400")
                    client.xdo("keydown", "ctrl", "click", wheel, "keyup", "ctrl")
                else:
                    client.xdo("key", *keys)
                return site.next_report(match=lambda r: r["kind"] == "width")["width"]

            bigger = zoomed("ctrl+plus")
            self.assertLess(bigger, width)
            self.assertEqual(zoomed("ctrl+0"), width)
            self.assertGreater(zoomed("ctrl+minus"), width)
            self.assertEqual(zoomed("ctrl+KP_0"), width)
            self.assertLess(zoomed(wheel="4"), width)
            self.assertEqual(zoomed(wheel="5"), width)

            # Back and forward.
            client.xdo("mousemove", "--window", main, "100", "100")
            client.xdo("click", "1")
            self.loads(site, "/two/")
            client.xdo("key", "alt+Left")
            self.loads(site, "/login/")
            client.xdo("key", "alt+Right")
            self.loads(site, "/two/")
            client.xdo("key", "alt+Left")
            self.loads(site, "/login/")

            # Find in the page: the typed text goes to the find bar, not the page, and the page
            # scrolls to the match; Escape closes the bar and the page has the keys again.
            time.sleep(0.5)
            client.xdo("key", "ctrl+f")
            time.sleep(0.5)
            client.xdo("type", "needle")
            client.xdo("key", "Return")
            self.assertGreater(site.next_report(match=lambda r: r["kind"] == "scroll")["y"], 3000)
            client.xdo("key", "Escape")
            time.sleep(0.3)
            client.xdo("type", "ax")
            self.assertEqual(site.next_report(match=lambda r: r["kind"] == "keys")["keys"],
                             ["a", "x"])
            self.assertEqual(taviro_lines(client), [])

    def test_window_close_closes_pop_ups_but_not_the_main_window(self):
        pages = {"/login/": OPENER_PAGE, "/popup/": CLOSING_PAGE}
        with harness.CrmSite(pages) as site, harness.Client(BINARY, self.x.display) as client:
            [main] = client.wait_window()
            self.loads(site, "/popup/")
            [popup] = set(client.wait_window(count=2)) - {main}
            client.xdo("windowraise", popup)
            client.xdo("mousemove", "--window", popup, "300", "300")
            client.xdo("click", "1")
            site.next_report(match=lambda r: r["kind"] == "closing")
            harness.wait_for(lambda: client.windows() == [main], what="the pop-up to close")

            client.xdo("windowraise", main)
            client.xdo("mousemove", "--window", main, "300", "300")
            client.xdo("click", "1")
            site.next_report(match=lambda r: r["kind"] == "closing")
            time.sleep(1.5)
            self.assertEqual(client.windows(), [main])
            self.assertIsNone(client.proc.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
