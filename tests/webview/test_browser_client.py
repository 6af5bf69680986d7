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


# The things a context menu offers to save: a link, an image, a video and an audio element.
MENU_PAGE = harness.REPORT_JS + FULL_PAGE + """
<a href="/login/?via=menu" style="position:absolute;left:0;top:0;width:300px;height:100px;display:block">a link</a>
<img src="/image.png" style="position:absolute;left:0;top:150px" width=300 height=100>
<video src="/media.wav" controls style="position:absolute;left:0;top:300px" width=300 height=100></video>
<audio src="/media.wav" controls style="position:absolute;left:0;top:450px;width:300px"></audio>
<script>window.addEventListener('load', () => report({kind: 'ready'}));</script>
"""
# Where each element is, and how many items its menu has at most (the full, unfiltered menu).
MENU_TARGETS = {"link": (150, 50, 5), "image": (150, 200, 5), "video": (150, 330, 9),
                "audio": (150, 465, 8)}


def wav():
    """One second of silence, 8 kHz mono 8-bit."""
    data = bytes([128]) * 8000
    return (b"RIFF" + (36 + len(data)).to_bytes(4, "little") + b"WAVEfmt " +
            (16).to_bytes(4, "little") + (1).to_bytes(2, "little") + (1).to_bytes(2, "little") +
            (8000).to_bytes(4, "little") + (8000).to_bytes(4, "little") +
            (1).to_bytes(2, "little") + (8).to_bytes(2, "little") + b"data" +
            len(data).to_bytes(4, "little") + data)


def png():
    import struct
    import zlib
    rows = b"".join(b"\x00" + b"\x20\x60\xa0" * 300 for _ in range(100))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", 300, 100, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) +
            chunk(b"IEND", b""))


DOWNLOAD_PAGE = harness.REPORT_JS + FULL_PAGE + """
<a id=export href="/export" style="display:block;height:100%">export the report</a>
<script>report({kind: 'ready'});</script>
"""


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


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
            client.wait_window(timeout=60)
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
            client.wait_window(timeout=60)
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
            [main] = client.wait_window(timeout=60)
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
            [main] = client.wait_window(timeout=60)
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

    def save_dialogs(self, client):
        """The save dialogs on screen, by their exact title (xdotool's own name search does not
        match Chinese titles reliably)."""
        found = set()
        for window in client.windows(name=""):
            name = client.xdo("getwindowname", window, check=False).strip()
            if name == "保存文件":
                found.add(window)
        return found

    def test_downloads_ask_where_to_save(self):
        exports = []

        def export(handler):
            exports.append(len(exports) + 1)
            body = f"report {len(exports)}\n".encode()
            return 200, {"Content-Type": "text/csv",
                         "Content-Disposition": 'attachment; filename="report.csv"'}, body

        pages = {"/login/": DOWNLOAD_PAGE, "/export": export}
        with harness.CrmSite(pages) as site, harness.Client(BINARY, self.x.display) as client:
            # The desktop's Downloads folder, as a Chinese desktop names it.
            config = client.env["XDG_CONFIG_HOME"]
            with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
                f.write('XDG_DOWNLOAD_DIR="$HOME/下载"\n')
            folder = subprocess.run(["xdg-user-dir", "DOWNLOAD"], env=client.env, capture_output=True,
                                    text=True).stdout.strip()
            self.assertEqual(folder, os.path.join(client.env["HOME"], "下载"))
            client.stop()
            client.start()
            [main] = client.wait_window(timeout=60)
            site.next_report(match=lambda r: r["kind"] == "ready")
            saved = os.path.join(folder, "report.csv")

            baseline = set()

            def start_download():
                nonlocal baseline
                baseline = self.save_dialogs(client)
                client.xdo("windowraise", main)
                client.xdo("mousemove", "--window", main, "300", "300")
                client.xdo("click", "1")
                [dialog] = harness.wait_for(lambda: self.save_dialogs(client) - baseline,
                                            what="the save dialog")
                time.sleep(1.0)  # the chooser fills in its folder and name
                client.xdo("windowfocus", "--sync", dialog)
                return dialog

            def dialog_closed():
                harness.wait_for(lambda: not self.save_dialogs(client) - baseline,
                                 what="the dialog to close")

            def reports_anywhere():
                """Every file of the client's folders (home, temp, runtime) named like the
                download, partial files included."""
                return [os.path.join(root, f) for root, _, files in os.walk(client.scratch)
                        for f in files if "report" in f]

            # Cancel: nothing is left behind.
            start_download()
            client.xdo("key", "Escape")
            dialog_closed()
            time.sleep(1.0)
            self.assertEqual(reports_anywhere(), [])
            self.assertEqual(os.listdir(folder), [])

            # Save: the server's name in the Downloads folder.
            start_download()
            client.xdo("key", "Return")
            dialog_closed()
            harness.wait_for(lambda: os.path.exists(saved) and read(saved) == "report 2\n",
                             what="the saved file")
            self.assertEqual(sorted(os.listdir(folder)), ["report.csv"])

            # The same name again: the dialog asks before replacing; No keeps the file.
            start_download()
            client.xdo("key", "Return")
            time.sleep(1.5)
            client.xdo("key", "Escape")  # the question: keep the file
            time.sleep(0.5)
            client.xdo("key", "Escape")  # the save dialog
            dialog_closed()
            time.sleep(1.0)
            self.assertEqual(read(saved), "report 2\n")
            self.assertEqual(sorted(os.listdir(folder)), ["report.csv"])

            # ...and Replace replaces it.
            start_download()
            client.xdo("key", "Return")
            time.sleep(1.5)
            client.xdo("key", "alt+r")
            dialog_closed()
            harness.wait_for(lambda: read(saved) == "report 4\n", what="the replaced file")
            self.assertEqual(sorted(os.listdir(folder)), ["report.csv"])
            self.assertEqual(taviro_lines(client), [])

    def sweep_menu(self, client, main, target):
        """Opens the context menu on `target` and activates each of its items in turn; a save
        item would open the save dialog. Items that open windows leave them open behind."""
        x, y, items = MENU_TARGETS[target]
        baseline = self.save_dialogs(client)
        for position in range(1, items + 1):
            client.xdo("windowraise", main)
            client.xdo("mousemove", "--window", main, str(x), str(y))
            client.xdo("click", "3")
            time.sleep(0.4)
            client.xdo("key", *(["Down"] * position), "Return")
            time.sleep(0.6)
            if self.save_dialogs(client) - baseline:
                client.xdo("key", "Escape")
                self.fail(f"item {position} of the {target} menu saves")
            client.xdo("key", "Escape")

    def test_context_menus_offer_no_save_entry_in_english_or_chinese(self):
        pages = {"/login/": MENU_PAGE, "/image.png": lambda h: (200, {"Content-Type": "image/png"}, png()),
                 "/media.wav": lambda h: (200, {"Content-Type": "audio/wav"}, wav())}
        for language in ("en_US", "zh_CN"):
            with self.subTest(language=language), harness.CrmSite(pages) as site, \
                    harness.Client(BINARY, self.x.display,
                                   {"LANG": "C.UTF-8", "LANGUAGE": language}) as client:
                [main] = client.wait_window(timeout=60)
                site.next_report(match=lambda r: r["kind"] == "ready")
                time.sleep(0.5)
                for target in MENU_TARGETS:
                    self.sweep_menu(client, main, target)
                self.assertIsNone(client.proc.poll())
                self.assertEqual(taviro_lines(client), [])

    def test_ctrl_p_is_blocked_on_a_russian_and_a_us_layout(self):
        with harness.CrmSite({"/login/": BROWSER_PAGE}) as site, \
                harness.Client(BINARY, self.x.display) as client:
            [main] = client.wait_window(timeout=60)
            self.loads(site, "/login/")
            time.sleep(0.5)
            self.focus(client, main)
            try:
                subprocess.run(["setxkbmap", "-display", self.x.display, "ru"], check=True)
                time.sleep(0.5)
                # The P key gives 'з' on this layout.
                client.xdo("key", "ctrl+Cyrillic_ze", "ctrl+shift+Cyrillic_ZE", "Cyrillic_ze")
                time.sleep(0.5)
                subprocess.run(["setxkbmap", "-display", self.x.display, "us"], check=True)
                time.sleep(0.5)
                client.xdo("key", "ctrl+p", "p", "x")
            finally:
                subprocess.run(["setxkbmap", "-display", self.x.display, "us"])
            self.assertEqual(site.next_report(match=lambda r: r["kind"] == "keys")["keys"],
                             ["з", "p", "x"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
