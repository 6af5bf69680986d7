"""The update flow in the real client under Xvfb: the CRM page asks for an update over the
bridge, the client checks and downloads from the configured endpoint (127.0.0.1:18080, served
here), and the confirmation dialog is answered with xdotool.

Needs a build configured with the test update key (scripts/test.sh does that)."""
import base64
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import harness  # noqa: E402

BUILD = os.environ.get("MERIVANE_BUILD", os.path.join(HERE, "../../build-test"))
BINARY = os.path.join(BUILD, "src", "app", "merivane")
KEYS = os.path.join(HERE, "..", "keys")
CHECK_PATH = "/updates/linux/x86_64/1.8.6"
DIALOG = "应用程序更新"
QUESTION = "新版本 v1.8.7 已经下载完成，是否立即安装并重启应用程序？"

# The page opens a bridge connection, asks for `runs` updates on it and reports every status
# message as it arrives. It asks once more after the first "cancelled" when `again` is set, and
# closes the connection on the status named by `leave_on`.
PAGE = harness.REPORT_JS + """
<script>
const cfg = %CFG%;
const ws = new WebSocket("ws://127.0.0.1:16888");
const ask = () => ws.send(JSON.stringify({type: "autoUpdater"}));
let seq = 0;
ws.onopen = () => { for (let i = 0; i < cfg.runs; i++) ask(); };
ws.onmessage = (e) => {
  const m = JSON.parse(e.data);
  if (m.type !== "updaterStatus") return;
  // Reports travel as separate requests and may overtake each other; seq keeps the order.
  report({kind: "status", seq: seq++, raw: e.data, data: m.data, message: m.message});
  if (m.data === "cancelled" && cfg.again) { cfg.again = false; ask(); }
  if (m.data === cfg.leave_on) { ws.close(); report({kind: "left"}); }
};
</script>
"""


def page(runs=1, again=False, leave_on=None):
    return PAGE.replace("%CFG%", json.dumps({"runs": runs, "again": again, "leave_on": leave_on}))


def sign(path, comment="timestamp:1700000000\tfile:Merivane.AppImage"):
    sig = path + ".minisig"
    subprocess.run(["minisign", "-S", "-s", os.path.join(KEYS, "test.key"), "-m", path,
                    "-x", sig, "-t", comment], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)
    with open(sig, "rb") as f:
        return base64.b64encode(f.read()).decode()


class UpdateServer:
    """The CRM site plus the update endpoint and one package, all on 127.0.0.1:18080."""

    def __init__(self, package, signature, login_page):
        self.package = package
        answer = {"version": "1.8.7", "notes": "打印更快", "pub_date": "2024-05-01T10:00:00Z",
                  "platforms": {"linux-x86_64": {"url": harness.CRM_ORIGIN + "/pkg/Merivane.AppImage",
                                                 "signature": signature}}}
        body = json.dumps(answer).encode()
        self.site = harness.CrmSite({
            "/login/": login_page,
            CHECK_PATH: lambda h: (200, {"Content-Type": "application/json"}, body),
            "/pkg/Merivane.AppImage": lambda h: (200, {"Content-Type": "application/octet-stream"},
                                                 self.package),
        })

    def __enter__(self):
        self.site.__enter__()
        return self.site

    def __exit__(self, *exc):
        self.site.__exit__(*exc)


class Statuses:
    """The page's reports: status messages in the order they arrived at the page, and the
    other reports by kind."""

    def __init__(self, site):
        self.site = site
        self.arrived = {}
        self.others = []
        self.next = 0

    def _receive(self, timeout):
        r = self.site.next_report(timeout=timeout)
        if r.get("kind") != "status":
            self.others.append(r)
            return
        # Every message arrives whole and in the bridge's wire form.
        expected = json.dumps({"data": r["data"], "message": r["message"], "type": "updaterStatus"},
                              ensure_ascii=False, separators=(",", ":"))
        assert r["raw"] == expected, r["raw"]
        self.arrived[r["seq"]] = (r["data"], r["message"])

    def take(self, count, timeout=60.0):
        """The next `count` messages as (data, message)."""
        wanted = range(self.next, self.next + count)
        while not all(i in self.arrived for i in wanted):
            self._receive(timeout)
        self.next += count
        return [self.arrived[i] for i in wanted]

    def wait_kind(self, kind, timeout=30.0):
        while not any(r.get("kind") == kind for r in self.others):
            self._receive(timeout)


CHECKING = ("checking", "正在检查更新…")
AVAILABLE = ("available", "发现新版本 v1.8.7")
DOWNLOADED = ("downloaded", "更新包已下载完成")


def built_with_test_key():
    with open(os.path.join(KEYS, "test.pub"), "rb") as f:
        return os.environ.get("MERIVANE_CONFIGURED_KEY") == base64.b64encode(f.read()).decode()


@unittest.skipUnless(built_with_test_key(), "the client must be built with the test update key "
                     "(scripts/test.sh builds it so)")
class UpdateClientTest(harness.XvfbTestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="merivane-update-")
        self.package_path = os.path.join(self.dir, "package")
        # The new version is a small program that records that it was started.
        with open(os.path.join(BUILD, "tests", "support", "record_start"), "rb") as f:
            self.package = f.read() + b"\n# version 1.8.7\n"
        with open(self.package_path, "wb") as f:
            f.write(self.package)
        self.signature = sign(self.package_path)
        # The running copy counts as an AppImage: $APPIMAGE names a file, and the program lies
        # inside $APPDIR as it would inside the mounted image.
        self.appimage = os.path.join(self.dir, "Merivane.AppImage")
        shutil.copy("/bin/false", self.appimage)
        self.started = os.path.join(self.dir, "started")
        self.env = {"APPIMAGE": self.appimage, "APPDIR": os.path.dirname(BINARY),
                    "MERIVANE_RECORD_START": self.started}

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    @staticmethod
    def dialogs(client):
        """The client's visible confirmation dialogs. (Titles are compared here: xdotool's own
        name search does not handle the Chinese title.)"""
        ids = client.xdo("search", "--onlyvisible", "--pid", str(client.proc.pid), "--name", ".",
                         check=False).split()
        return [i for i in ids if client.xdo("getwindowname", i, check=False).strip() == DIALOG]

    def answer(self, client, keys):
        """Answers one open confirmation dialog with a key press (alt+y and alt+n are the
        buttons' mnemonics)."""
        dialogs = harness.wait_for(lambda: self.dialogs(client), timeout=30, what="a dialog")
        client.xdo("windowfocus", "--sync", dialogs[0])
        client.xdo("key", "--clearmodifiers", keys)
        harness.wait_for(lambda: dialogs[0] not in self.dialogs(client),
                         what="the dialog to close")

    def test_no_is_cancelled_and_yes_replaces_the_appimage(self):
        with UpdateServer(self.package, self.signature, page(again=True)) as site, \
                harness.Client(BINARY, self.x.display, self.env) as client:
            statuses = Statuses(site)
            self.assertEqual(statuses.take(3), [CHECKING, AVAILABLE, DOWNLOADED])
            self.answer(client, "alt+n")
            self.assertEqual(statuses.take(1), [("cancelled", "用户选择稍后安装")])
            self.assertIsNone(client.proc.poll())
            with open(self.appimage, "rb") as f:
                self.assertNotEqual(f.read(), self.package)

            # The next request downloads the package again; this time the user says Yes.
            self.assertEqual(statuses.take(3), [CHECKING, AVAILABLE, DOWNLOADED])
            self.assertEqual(site.requests.count("/pkg/Merivane.AppImage"), 2)
            self.answer(client, "alt+y")
            self.assertEqual(statuses.take(1), [("installing", "正在安装更新…")])
            self.assertEqual(client.proc.wait(30), 0)
            with open(self.appimage, "rb") as f:
                self.assertEqual(f.read(), self.package)
            self.assertEqual(stat.S_IMODE(os.stat(self.appimage).st_mode), 0o755)
            # The new program was started once the old one had ended.
            harness.wait_for(lambda: os.path.exists(self.started), what="the new program")
            self.assertEqual(sorted(os.listdir(self.dir)),
                             ["Merivane.AppImage", "package", "package.minisig", "started"])
            # The package file of the download went with the installation.
            updates = os.path.join(client.env["TMPDIR"], "merivane-updates-%d" % os.geteuid())
            self.assertEqual(os.listdir(updates), [])

    def test_two_dialogs_leave_the_bridge_serving(self):
        with UpdateServer(self.package, self.signature, page(runs=2)) as site, \
                harness.Client(BINARY, self.x.display, self.env) as client:
            statuses = Statuses(site)
            got = statuses.take(6)
            # Two runs on one connection: their whole messages interleave.
            self.assertEqual(sorted(got), sorted([CHECKING, AVAILABLE, DOWNLOADED] * 2))
            harness.wait_for(lambda: len(self.dialogs(client)) == 2, what="two dialogs")
            # With both dialogs open, a new connection is still greeted at once.
            status, greeting = harness.open_bridge()
            self.assertIn("101 Switching Protocols", status)
            self.assertIn(b"printerList", greeting)
            for _ in range(2):
                self.answer(client, "alt+n")
            self.assertEqual(statuses.take(2), [("cancelled", "用户选择稍后安装")] * 2)

    def test_page_gone_during_the_dialog_still_installs(self):
        with UpdateServer(self.package, self.signature, page(leave_on="downloaded")) as site, \
                harness.Client(BINARY, self.x.display, self.env) as client:
            statuses = Statuses(site)
            self.assertEqual(statuses.take(3), [CHECKING, AVAILABLE, DOWNLOADED])
            statuses.wait_kind("left")
            # Yes is the default button, as in a message box: Return answers Yes.
            self.answer(client, "Return")
            self.assertEqual(client.proc.wait(30), 0)
            with open(self.appimage, "rb") as f:
                self.assertEqual(f.read(), self.package)
            # "installing" could not reach the page: one line, and nothing else stopped.
            self.assertEqual(client.stderr().count("[taviro] 推送 updaterStatus 失败\n"), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
