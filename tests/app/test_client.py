"""The real client under Xvfb: the main window, the page command and the own origin."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

BUILD = os.environ.get("MERIVANE_BUILD", os.path.join(os.path.dirname(__file__), "../../build-test"))
BINARY = os.path.join(BUILD, "src", "app", "merivane")
XCLOSE = os.path.join(BUILD, "tests", "support", "xclose")
CUPSD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "cupsd.sh")
OTHER_ACCOUNT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                             "other_account.py")

CALLS_PAGE = harness.REPORT_JS + """
<script>
async function call(name, args) {
  try { return {ok: true, value: await window.__MERIVANE__.invoke(name, args)}; }
  catch (e) { return {ok: false, error: e}; }
}
(async function () {
  const out = {};
  for (const name of ["get_printers", "GET_PRINTERS", "get_printer", "get_printers_", "updater:check"]) {
    out[name] = await call(name, {ignored: [1, 2]});
  }
  report({kind: "calls", api: typeof window.__MERIVANE__, results: out});
})();
</script>
"""


def _try_connect(port):
    try:
        return socket.create_connection(("127.0.0.1", port), timeout=1)
    except OSError:
        return None


PENDING_PAGE = harness.REPORT_JS + """
<script>
(async function () {
  let settled = false, answeredMeanwhile = 0, result;
  const printers = window.__MERIVANE__.invoke("get_printers").then(
      v => { result = {ok: true, value: v}; }, e => { result = {ok: false, error: e}; })
      .finally(() => { settled = true; });
  // Other page commands keep their answers coming while the printers are being asked for.
  while (!settled) {
    try { await window.__MERIVANE__.invoke("get_printer"); } catch (e) { if (!settled) answeredMeanwhile++; }
    await new Promise(r => setTimeout(r, 200));
  }
  await printers;
  report({kind: "pending", answeredMeanwhile, result});
})();
</script>
"""


class SilentScheduler:
    """A Unix socket that accepts connections and never answers, as a stalled CUPS server."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="merivane-silent-")
        self.path = os.path.join(self.dir, "cups.sock")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(16)
        self.held = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()
        return self

    def _accept(self):
        try:
            while True:
                self.held.append(self.listener.accept()[0])
        except OSError:
            pass

    def __exit__(self, *exc):
        self.listener.close()
        for conn in self.held:
            conn.close()


class PrivateCups:
    """A private cupsd with cups-pdf queues when the support script exists, else a CUPS_SERVER
    that points at nothing (no printers)."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="merivane-cups-")
        self.env = {"CUPS_SERVER": os.path.join(self.dir, "none.sock")}
        self.started = False
        if os.path.exists(CUPSD):
            out = subprocess.run(["bash", CUPSD, "start", self.dir], capture_output=True, text=True,
                                 check=True).stdout
            for line in out.splitlines():
                if "=" in line:
                    k, v = line.split("=", 1)
                    self.env[k.strip().removeprefix("export ").strip()] = v.strip().strip('"')
            self.started = True
        return self

    def __exit__(self, *exc):
        if self.started:
            subprocess.run(["bash", CUPSD, "stop", self.dir], capture_output=True)


class ClientTest(harness.XvfbTestCase):
    def test_main_window_and_page_command(self):
        with PrivateCups() as cups, harness.CrmSite({"/login/": CALLS_PAGE}) as site, \
                harness.Client(BINARY, self.x.display, cups.env) as client:
            [win] = client.wait_window("Merivane")
            self.assertEqual(client.geometry(win), (1800, 1000))
            hints = client.xprop(win, "WM_NORMAL_HINTS")
            self.assertIn("minimum size: 1800 by 1000", hints)
            icon = client.xprop(win, "_NET_WM_ICON")
            self.assertIn("Icon (32 x 32)", icon)

            report = site.next_report(timeout=40, match=lambda r: r.get("kind") == "calls")
            self.assertEqual(report["api"], "object")
            results = report["results"]

            env = dict(os.environ, **cups.env)
            names, default = harness.lpstat_printers(env)
            expected = [{"name": n, "displayName": n, "description": "", "status": "idle",
                         "isDefault": n == default, "options": {}} for n in names]
            self.assertEqual(results["get_printers"], {"ok": True, "value": expected})

            for name in ("GET_PRINTERS", "get_printer", "get_printers_"):
                self.assertEqual(results[name], {"ok": False, "error": f"command {name} not found"},
                                 name)
            # The update functions belong to the application's own content in "main" only.
            self.assertFalse(results["updater:check"]["ok"])
            self.assertIn("not allowed", results["updater:check"]["error"])
            # Nothing checks for updates on its own.
            self.assertFalse([p for p in site.requests if p.startswith("/updates/")])

    def test_get_printers_never_holds_the_window(self):
        missing = os.path.join(tempfile.mkdtemp(prefix="merivane-nocups-"), "cups.sock")
        with SilentScheduler() as silent:
            cases = [
                ("a scheduler that never answers", silent.path, 1, "cupsGetDests2 失败: "),
                ("no print service", missing, 0,
                 f"cupsGetDests2 失败: 无法连接打印服务 CUPS ({missing})，打印服务未运行或不可达: "),
            ]
            for what, server, min_meanwhile, error in cases:
                with self.subTest(what), harness.CrmSite({"/login/": PENDING_PAGE}) as site, \
                        harness.Client(BINARY, self.x.display, {"CUPS_SERVER": server}):
                    report = site.next_report(timeout=60, match=lambda r: r.get("kind") == "pending")
                    self.assertGreaterEqual(report["answeredMeanwhile"], min_meanwhile)
                    self.assertFalse(report["result"]["ok"], report)
                    self.assertTrue(report["result"]["error"].startswith(error), report)

    def test_closing_the_main_window_ends_the_process(self):
        with harness.CrmSite({"/login/": "<p>login</p>"}), \
                harness.Client(BINARY, self.x.display) as client:
            [win] = client.wait_window("Merivane")
            # A bridge connection that stays open does not keep the process alive.
            bridge = None
            try:
                bridge = harness.wait_for(lambda: _try_connect(16888), what="bridge port")
            except AssertionError:
                pass
            subprocess.run([XCLOSE, win], env=client.env, check=True)
            self.assertEqual(client.proc.wait(15), 0)
            if bridge:
                bridge.close()

    def test_own_origin_serves_the_placeholder_for_every_path(self):
        # The CRM page sends the window to a deep path of the own origin; the placeholder page
        # served there sends it back to the CRM login page.
        visits = []

        def login(handler):
            visits.append(handler.path)
            if len(visits) == 1:
                body = "<script>location.href = 'merivane://localhost/some/deep/path?q=1';</script>"
            else:
                body = harness.REPORT_JS + "<script>report({kind: 'back', referrer: document.referrer});</script>"
            return 200, {"Content-Type": "text/html"}, body

        with harness.CrmSite({"/login/": login}) as site, \
                harness.Client(BINARY, self.x.display) as client:
            client.wait_window("Merivane")
            site.next_report(match=lambda r: r.get("kind") == "back")
            self.assertEqual(len(visits), 2)

    def test_bridge_port_taken_keeps_window_and_page_command(self):
        # The port is held by another account's program (a real second account, nobody, when
        # this test may switch to it), as by the client of another user logged in at once.
        holder, blocker = None, None
        if os.geteuid() == 0 and os.path.exists("/usr/bin/setpriv"):
            holder = subprocess.Popen(
                ["/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                 "/usr/bin/python3", OTHER_ACCOUNT, "listen", "16888"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.assertEqual(holder.stdout.readline().strip(), "16888")
            held_by = "another account: nobody (uid 65534)"
        else:
            blocker = socket.socket()
            blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            blocker.bind(("127.0.0.1", 16888))
            blocker.listen(1)
            held_by = "this account ("
        try:
            with PrivateCups() as cups, harness.CrmSite({"/login/": CALLS_PAGE}) as site, \
                    harness.Client(BINARY, self.x.display, cups.env) as client:
                client.wait_window("Merivane")
                report = site.next_report(timeout=40, match=lambda r: r.get("kind") == "calls")
                self.assertTrue(report["results"]["get_printers"]["ok"])
                harness.wait_for(lambda: "WebSocket server error" in client.stderr(),
                                 what="server error line")
                errors = [l for l in client.stderr().splitlines()
                          if l.startswith("[taviro] WebSocket server error: ")]
                self.assertEqual(len(errors), 1)
                self.assertTrue(errors[0].startswith(
                    "[taviro] WebSocket server error: Address already in use; port 16888 is held "
                    "by " + held_by), errors[0])
                self.assertNotIn("listening", client.stdout())
        finally:
            if blocker:
                blocker.close()
            if holder:
                holder.stdin.close()
                holder.wait(10)


if __name__ == "__main__":
    unittest.main(verbosity=2)
