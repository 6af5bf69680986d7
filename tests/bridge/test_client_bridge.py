"""The bridge of the real client under Xvfb: a CRM page talks to it over a real browser
WebSocket, and a local program that is not a CRM page is turned away."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

BUILD = os.environ.get("MERIVANE_BUILD", os.path.join(os.path.dirname(__file__), "../../build-test"))
BINARY = os.path.join(BUILD, "src", "app", "merivane")
CUPSD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "cupsd.sh")

# The page opens the bridge like any CRM page, reports the greeting, then sends its requests one
# at a time and reports each reply. `STEPS` is filled in by the test.
BRIDGE_PAGE = harness.REPORT_JS + """
<link rel="stylesheet" href="/login/style.css">
<script src="/login/app.js"></script>
<img src="/login/picture.png">
<script>
const steps = STEPS;
const ws = new WebSocket("ws://127.0.0.1:16888");
const received = [];
let next = 0;
// The requests start when the test says so (GET /go answers 200).
async function wait_for_go() {
  while ((await fetch("/go")).status !== 200) await new Promise((r) => setTimeout(r, 100));
}
ws.onmessage = async (event) => {
  received.push(event.data);
  if (received.length === 1) {
    report({kind: "greeting", text: event.data});
    await wait_for_go();
  } else {
    report({kind: "reply", request: steps[next - 1], text: event.data});
  }
  if (next < steps.length) ws.send(steps[next++]);
};
ws.onerror = () => report({kind: "error"});
ws.onclose = (event) => report({kind: "closed", code: event.code});
</script>
"""


class PrivateCups:
    """The private cupsd of tests/support with its cups-pdf queues."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="merivane-cups-")
        out = subprocess.run(["bash", CUPSD, "start", self.dir], capture_output=True, text=True,
                             check=True).stdout
        self.env = {}
        for line in out.splitlines():
            if "=" in line:
                k, v = line.split("=", 1)
                self.env[k.strip()] = v.strip().strip("'\"")
        return self

    def __exit__(self, *exc):
        subprocess.run(["bash", CUPSD, "stop", self.dir], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


def handshake_status(origin):
    """The HTTP status line the bridge answers an upgrade request from `origin` with. An
    accepted connection reads its greeting before it goes."""
    return harness.open_bridge(origin)[0]


class BridgeClientTest(harness.XvfbTestCase):
    def test_crm_page_is_greeted_and_answered(self):
        steps = [
            json.dumps({"type": "getDirectorySize"}),
            json.dumps({"type": "getDirectorySize", "directory": "print-here"}),
            json.dumps({"type": "getDirectorySize", "directory": ".."}),
            json.dumps({"type": "clearDirectory", "directory": "print-here"}),
            json.dumps({"type": "getDirectorySize", "directory": "print-here"}),
            json.dumps({"type": "clearCache"}),
        ]
        go = []
        pages = {
            "/login/": BRIDGE_PAGE.replace("STEPS", json.dumps(steps)),
            "/go": (lambda h: (200 if go else 404, {"Cache-Control": "no-store"}, "")),
            "/login/style.css": (lambda h: (200, {"Content-Type": "text/css",
                                                  "Cache-Control": "max-age=3600"},
                                            "body{color:#123}" * 2000)),
            "/login/app.js": (lambda h: (200, {"Content-Type": "text/javascript",
                                               "Cache-Control": "max-age=3600"},
                                         "var x = [" + ",".join(["1"] * 20000) + "];")),
            "/login/picture.png": (lambda h: (200, {"Content-Type": "image/png",
                                                    "Cache-Control": "max-age=3600"},
                                              b"\x89PNG\r\n\x1a\n" + b"\0" * 5000)),
        }
        with PrivateCups() as cups, harness.CrmSite(pages) as site, \
                harness.Client(BINARY, self.x.display, cups.env) as client:
            folder = os.path.join(harness.private_base(client.env), "print-here")
            os.makedirs(os.path.join(folder, "sub"))
            with open(os.path.join(folder, "job.pdf"), "wb") as f:
                f.write(b"x" * 1000)
            with open(os.path.join(folder, "sub", "inner.pdf"), "wb") as f:
                f.write(b"x" * 5000)

            greeting = site.next_report(timeout=60, match=lambda r: r.get("kind") == "greeting")
            names, default = harness.lpstat_printers(dict(os.environ, **cups.env))
            self.assertTrue(names, "the private cupsd has queues")
            records = ",".join(
                '{"description":"","displayName":%s,"isDefault":%s,"name":%s,"options":{},'
                '"status":"idle"}' % (json.dumps(n), "true" if n == default else "false",
                                      json.dumps(n)) for n in names)
            self.assertEqual(greeting["text"], '{"data":[%s],"type":"printerList"}' % records)

            # Once the page's resources are in WebKit's disk cache, the page is let go; the
            # clearCache request at the end empties the cache.
            webkit_cache = os.path.join(client.env["XDG_CACHE_HOME"], "com.taviro.lomeka",
                                        "WebKitCache")
            cached_before = harness.wait_for(
                lambda: [os.path.join(d, f) for d, _, fs in os.walk(webkit_cache) for f in fs
                         if os.path.getsize(os.path.join(d, f)) > 4000],
                what="resources in the WebKit disk cache")

            go.append(True)
            replies = [site.next_report(timeout=30, match=lambda r: r.get("kind") == "reply")
                       for _ in steps]
            self.assertEqual([r["text"] for r in replies], [
                '{"data":0,"type":"getDirectorySize"}',
                '{"data":1000,"type":"getDirectorySize"}',
                '{"message":"非法的目录名: ..","type":"error"}',
                '{"type":"clearDirectory"}',
                '{"data":0,"type":"getDirectorySize"}',
                '{"type":"clearCacheSuccess"}',
            ])
            self.assertEqual(os.listdir(folder), [])
            self.assertTrue(os.path.isdir(webkit_cache))
            self.assertEqual([p for p in cached_before if os.path.exists(p)], [])

            self.assertEqual(client.stdout().count(
                "[taviro] WebSocket server listening on port 16888\n"), 1)
            self.assertNotIn("ws connection error", client.stderr())

    def test_other_origins_are_refused_with_one_line(self):
        with harness.CrmSite({"/login/": "<p>login</p>"}), \
                harness.Client(BINARY, self.x.display) as client:
            harness.wait_for(lambda: "listening on port 16888" in client.stdout(),
                             what="the bridge listening")
            self.assertEqual(handshake_status("http://evil.example"), "HTTP/1.1 403 Forbidden")
            self.assertEqual(handshake_status(harness.CRM_ORIGIN), "HTTP/1.1 101 Switching Protocols")
            harness.wait_for(lambda: "ws connection error" in client.stderr(), what="error line")
            lines = [l for l in client.stderr().splitlines() if "ws connection error" in l]
            self.assertEqual(len(lines), 1, lines)
            self.assertTrue(lines[0].startswith("[taviro] ws connection error: handshake refused"),
                            lines)


if __name__ == "__main__":
    unittest.main(verbosity=2)
