"""The real client under Xvfb: the user-agent tag, pop-ups as application windows, Ctrl+P and
the context menu of adapted webviews."""
import os
import struct
import subprocess
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

BUILD = os.environ.get("MERIVANE_BUILD", os.path.join(os.path.dirname(__file__), "../../build-test"))
BINARY = os.path.join(BUILD, "src", "app", "merivane")
TAG = " taviro/1.8.6"

FULL_PAGE = "<style>html,body{margin:0;height:100%} .area{display:block;height:200px}</style>"

# Every key pressed while the page has focus is recorded; the "x" key sends the record.
KEY_RECORDER = """
<script>
const keys = [];
window.addEventListener('keydown', (e) => {
  if (e.key.length !== 1) return;
  keys.push({key: e.key, ctrl: e.ctrlKey, shift: e.shiftKey, alt: e.altKey});
  if (e.key === 'x') setTimeout(() => report({kind: 'keys', where: document.title, keys,
                                             value: (document.getElementById('field') || {}).value}), 50);
}, true);
</script>
"""

MAIN_POPUPS = harness.REPORT_JS + FULL_PAGE + """
<title>main</title>
<a class=area id=link target=_blank href="/popup/?via=link">a link with a target</a>
<div class=area id=open>a script opening a window</div>
<script>
report({kind: 'main', ua: navigator.userAgent});
document.getElementById('open').addEventListener('click', () => {
  const w = window.open('/popup/?via=open');
  report({kind: 'opened', result: w === null ? 'null' : typeof w});
});
</script>
"""

POPUP = harness.REPORT_JS + FULL_PAGE + KEY_RECORDER + """
<title>popup</title>
<div class=area id=open>open a third window</div>
<script>
report({kind: 'popup', via: new URLSearchParams(location.search).get('via'),
        ua: navigator.userAgent, width: innerWidth, height: innerHeight});
document.getElementById('open').addEventListener('click', () => window.open('/third/'));
</script>
"""

THIRD = harness.REPORT_JS + "<script>report({kind: 'third', ua: navigator.userAgent});</script>"

# A page that opens a window from a timer, without any user gesture (e.g. after a fetch).
MAIN_NO_GESTURE = harness.REPORT_JS + """
<script>setTimeout(() => window.open('/popup/?via=script'), 500);</script>
"""

MAIN_BAD_ADDRESSES = harness.REPORT_JS + FULL_PAGE + """
<a class=area target=_blank href="http://[bad">an address that does not parse</a>
<div class=area id=empty>window.open('')</div>
<div class=area id=none>window.open()</div>
<script>
document.getElementById('empty').addEventListener('click', () => {
  report({kind: 'opened', how: 'empty', result: String(window.open(''))});
});
document.getElementById('none').addEventListener('click', () => {
  report({kind: 'opened', how: 'none', result: String(window.open())});
});
report({kind: 'ready'});
</script>
"""

MAIN_KEYS = harness.REPORT_JS + FULL_PAGE + KEY_RECORDER + """
<title>main</title>
<input id=field style="display:block;width:400px;height:60px" autofocus>
<script>report({kind: 'ready'});</script>
"""

MAIN_IMAGE = harness.REPORT_JS + """
<body style="margin:0"><img src="/image.png" width=400 height=300>
<script>window.addEventListener('load', () => report({kind: 'ready'}));</script></body>
"""


def png(width, height):
    rows = b"".join(b"\x00" + b"\x20\x60\xa0" * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) +
            chunk(b"IEND", b""))


IMAGE = png(400, 300)


def serve_image(handler):
    return 200, {"Content-Type": "image/png", "Cache-Control": "no-store"}, IMAGE


def taviro_lines(client):
    return [line for line in client.stderr().splitlines() if line.startswith("[taviro] ")]


class WebviewClientTest(harness.XvfbTestCase):
    def click(self, client, window, x, y, button="1"):
        client.xdo("windowraise", window)
        client.xdo("mousemove", "--window", window, str(x), str(y))
        client.xdo("click", button)

    def focus(self, client, window):
        client.xdo("windowraise", window)
        client.xdo("windowfocus", "--sync", window)

    def visible_windows(self, client):
        """Every visible X window of the client, whatever its title (menus and dialogs too)."""
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(client.proc.pid),
                              "--name", ""], env=client.env, capture_output=True, text=True).stdout
        return set(out.split())

    def new_window(self, client, before):
        """Waits for exactly one more "Merivane" window than `before` and returns it."""
        windows = harness.wait_for(
            lambda: (lambda ws: ws if len(ws) > len(before) else None)(set(client.windows())),
            what="a new Merivane window")
        time.sleep(1.0)  # a second window for the same request would show up by now
        windows = set(client.windows())
        added = windows - before
        self.assertEqual(len(added), 1, f"one request opened {len(added)} windows")
        [window] = added
        self.assertEqual(client.geometry(window), (1200, 800))
        return window

    def assert_tagged(self, user_agent):
        self.assertTrue(user_agent.endswith(TAG), user_agent)
        self.assertEqual(user_agent.count("taviro/"), 1, user_agent)

    def test_popups_open_adapted_application_windows(self):
        pages = {"/login/": MAIN_POPUPS, "/popup/": POPUP, "/third/": THIRD}
        with harness.CrmSite(pages) as site, harness.Client(BINARY, self.x.display) as client:
            [main] = client.wait_window()
            self.assert_tagged(site.next_report(match=lambda r: r["kind"] == "main")["ua"])
            windows = {main}

            # A script opening a window: the page gets no window object, the application opens one.
            self.click(client, main, 900, 300)
            self.assertEqual(site.next_report(match=lambda r: r["kind"] == "opened")["result"], "null")
            report = site.next_report(match=lambda r: r["kind"] == "popup")
            self.assertEqual((report["via"], report["width"], report["height"]), ("open", 1200, 800))
            self.assert_tagged(report["ua"])
            opened = self.new_window(client, windows)
            windows.add(opened)

            # A link with a target.
            self.click(client, main, 900, 100)
            report = site.next_report(match=lambda r: r["kind"] == "popup")
            self.assertEqual(report["via"], "link")
            self.assert_tagged(report["ua"])
            windows.add(self.new_window(client, windows))

            # The pop-up is adapted too: its own pop-up is a third application window...
            self.click(client, opened, 600, 100)
            self.assert_tagged(site.next_report(match=lambda r: r["kind"] == "third")["ua"])
            windows.add(self.new_window(client, windows))

            # ...and Ctrl+P does not reach its page.
            self.focus(client, opened)
            client.xdo("key", "ctrl+p", "x")
            keys = site.next_report(match=lambda r: r["kind"] == "keys")
            self.assertEqual(keys["where"], "popup")
            self.assertEqual([k["key"] for k in keys["keys"]], ["x"])

            for path in ("/popup/?via=open", "/popup/?via=link", "/third/"):
                self.assertEqual(site.requests.count(path), 1, path)
            # Every window is adapted before its first navigation: the very first request of
            # each, the main window's included, already carries the tag.
            self.assertEqual(site.user_agents[0][0], "/login/")
            for path, agent in site.user_agents:
                self.assert_tagged(agent)
            self.assertEqual(set(client.windows()), windows)
            self.assertEqual(taviro_lines(client), [])

    def test_script_opens_a_window_without_a_user_gesture(self):
        pages = {"/login/": MAIN_NO_GESTURE, "/popup/": POPUP}
        with harness.CrmSite(pages) as site, harness.Client(BINARY, self.x.display) as client:
            [main] = client.wait_window()
            report = site.next_report(match=lambda r: r["kind"] == "popup")
            self.assertEqual(report["via"], "script")
            self.assert_tagged(report["ua"])
            self.new_window(client, {main})

    def test_unparsable_and_empty_addresses_open_nothing(self):
        with harness.CrmSite({"/login/": MAIN_BAD_ADDRESSES}) as site, \
                harness.Client(BINARY, self.x.display) as client:
            [main] = client.wait_window()
            site.next_report(match=lambda r: r["kind"] == "ready")

            self.click(client, main, 900, 100)
            harness.wait_for(lambda: taviro_lines(client), what="the parse-failure line")
            self.click(client, main, 900, 300)
            self.assertEqual(site.next_report(match=lambda r: r["kind"] == "opened"),
                             {"kind": "opened", "how": "empty", "result": "null"})
            self.click(client, main, 900, 500)
            self.assertEqual(site.next_report(match=lambda r: r["kind"] == "opened"),
                             {"kind": "opened", "how": "none", "result": "null"})
            time.sleep(1.5)
            self.assertEqual(client.windows(), [main])
            self.assertEqual(taviro_lines(client), ["[taviro] 新窗口 URL 解析失败: http://[bad"])

    def test_ctrl_p_is_swallowed_while_typing_works(self):
        with harness.CrmSite({"/login/": MAIN_KEYS}) as site, \
                harness.Client(BINARY, self.x.display) as client:
            [main] = client.wait_window()
            site.next_report(match=lambda r: r["kind"] == "ready")
            time.sleep(0.5)  # let the watcher finish with the main window
            self.click(client, main, 100, 30)  # into the text field
            self.focus(client, main)
            before = self.visible_windows(client)

            client.xdo("key", "ctrl+p", "ctrl+shift+p", "alt+p")
            client.xdo("type", "p")
            time.sleep(1.0)
            self.assertEqual(self.visible_windows(client), before, "a dialog or window appeared")
            client.xdo("key", "x")
            report = site.next_report(match=lambda r: r["kind"] == "keys")
            self.assertEqual(report["keys"], [
                {"key": "p", "ctrl": False, "shift": False, "alt": True},
                {"key": "p", "ctrl": False, "shift": False, "alt": False},
                {"key": "x", "ctrl": False, "shift": False, "alt": False},
            ])
            self.assertTrue(report["value"].endswith("px"), report["value"])
            self.assertNotIn("P", report["value"])

    def test_context_menu_has_no_save_entries(self):
        pages = {"/login/": MAIN_IMAGE, "/image.png": serve_image}
        with harness.CrmSite(pages) as site, harness.Client(BINARY, self.x.display) as client:
            [main] = client.wait_window()
            site.next_report(match=lambda r: r["kind"] == "ready")
            time.sleep(0.5)
            home = client.env["HOME"]
            before = self.visible_windows(client)

            # "Sa_ve Image As" would download the image again into the home folder; with the
            # item gone its access key does nothing.
            self.click(client, main, 100, 100, button="3")
            harness.wait_for(lambda: self.visible_windows(client) - before, what="the context menu")
            client.xdo("key", "v")
            time.sleep(2.0)
            self.assertEqual(site.requests.count("/image.png"), 1)
            self.assertNotIn("image.png", os.listdir(home))
            client.xdo("key", "Escape")
            harness.wait_for(lambda: self.visible_windows(client) == before, what="the menu to close")

            # The rest of the menu works: "Open _Image in New Window" becomes an application window.
            self.click(client, main, 100, 100, button="3")
            harness.wait_for(lambda: self.visible_windows(client) - before, what="the context menu")
            client.xdo("key", "i")
            self.new_window(client, {main})
            harness.wait_for(lambda: site.requests.count("/image.png") == 2,
                             what="the image window to load the image")
            self.assertEqual(taviro_lines(client), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
