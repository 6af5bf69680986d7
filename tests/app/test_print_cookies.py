"""The real client under Xvfb prints a document that only a logged-in session may fetch: the print
download carries the main window's cookies for the document's address, each request of a
redirect chain only the cookies of its own host, and no cookie reaches the console."""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import harness  # noqa: E402
from make_pdf import build as make_pdf  # noqa: E402

BUILD = os.environ.get("MERIVANE_BUILD", os.path.join(HERE, "../../build-test"))
BINARY = os.path.join(BUILD, "src", "app", "merivane")
CUPSD = os.path.join(HERE, "..", "support", "cupsd.sh")

# The second host: another address of the loopback network, so that nothing of the CRM host's
# cookies is its own (cookies do not tell ports apart).
OTHER_HOST, OTHER_PORT = "127.0.0.2", 18081
OTHER_ORIGIN = f"http://{OTHER_HOST}:{OTHER_PORT}"
SESSION = "s3cret-session-7f3a"

# The login page sets the session and sends the browser on to the second host, which sets a
# cookie of its own and sends it back to the CRM's start page.
LOGIN_PAGE = f"""<script>location.href = "{OTHER_ORIGIN}/set";</script>"""

# The start page prints over the bridge, one request after the other, and reports each reply.
START_PAGE = harness.REPORT_JS + """
<script>
const steps = STEPS;
const ws = new WebSocket("ws://127.0.0.1:16888");
let next = 0;
ws.onmessage = (event) => {
  if (next > 0) report({kind: "reply", step: next - 1, text: event.data});
  if (next < steps.length) ws.send(JSON.stringify(steps[next++]));
};
ws.onerror = () => report({kind: "error"});
</script>
"""


def pdf(label):
    return make_pdf(1, 300, 400, label, 0)


class OtherHost:
    """The second site: /set sets its cookie and goes back to the CRM; /doc.pdf is a document
    for anybody. Records the Cookie header of every request."""

    def __init__(self):
        self.cookies = []  # (path, Cookie header or None)
        host = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                host.cookies.append((self.path, self.headers.get("Cookie")))
                if self.path == "/set":
                    self.send_response(302)
                    self.send_header("Set-Cookie", "other=two; Path=/")
                    self.send_header("Location", harness.CRM_ORIGIN + "/start/")
                    body = b""
                elif self.path == "/doc.pdf":
                    self.send_response(200)
                    self.send_header("Content-Type", "application/pdf")
                    body = pdf("other host")
                else:
                    self.send_response(404)
                    body = b""
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer((OTHER_HOST, OTHER_PORT), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


class PrivateCups:
    """The private cupsd of tests/support with its cups-pdf queues."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="merivane-cups-")
        out = subprocess.run(["bash", CUPSD, "start", self.dir, str(os.getpid())],
                             capture_output=True, text=True, check=True).stdout
        self.env = {}
        for line in out.splitlines():
            if "=" in line:
                k, v = line.split("=", 1)
                self.env[k.strip()] = v.strip().strip("'\"")
        return self

    def __exit__(self, *exc):
        subprocess.run(["bash", CUPSD, "stop", self.dir], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    def printed(self):
        folder = os.path.join(self.env["MERIVANE_CUPS_OUT"], self.env["MERIVANE_CUPS_DEFAULT"])
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


@unittest.skipUnless(os.geteuid() == 0, "the private cupsd needs root")
class PrintCookiesTest(harness.XvfbTestCase):
    def test_print_download_carries_the_session_of_its_own_host(self):
        crm_cookies = []  # (path, Cookie header or None) of every document request

        def session_document(handler):
            cookie = handler.headers.get("Cookie")
            crm_cookies.append((handler.path, cookie))
            if f"sid={SESSION}" not in (cookie or ""):
                return 302, {"Location": "/login/"}, ""
            return 200, {"Content-Type": "application/pdf"}, pdf("session document")

        def away(handler):
            crm_cookies.append((handler.path, handler.headers.get("Cookie")))
            return 302, {"Location": OTHER_ORIGIN + "/doc.pdf"}, ""

        # The session (HttpOnly, as CRMs set it) and a cookie of the documents' folder only.
        login = (200, [("Content-Type", "text/html; charset=utf-8"),
                       ("Set-Cookie", f"sid={SESSION}; Path=/; HttpOnly"),
                       ("Set-Cookie", "folder=docs; Path=/docs")], LOGIN_PAGE)

        steps = [
            {"type": "printPdf", "data": {"pdfUrl": harness.CRM_ORIGIN + "/docs/report.pdf"}},
            {"type": "printPdf", "data": {"pdfUrl": harness.CRM_ORIGIN + "/away.pdf"}},
        ]
        pages = {
            "/login/": lambda handler: login,
            "/start/": START_PAGE.replace("STEPS", json.dumps(steps)),
            "/docs/report.pdf": session_document,
            "/away.pdf": away,
        }
        with PrivateCups() as cups, OtherHost() as other, harness.CrmSite(pages) as site, \
                harness.Client(BINARY, self.x.display, cups.env) as client:
            replies = [site.next_report(timeout=90, match=lambda r: r.get("kind") == "reply")
                       for _ in steps]
            self.assertEqual([json.loads(r["text"]) for r in replies],
                             [{"type": "printSuccess", "data": "succeeded: 打印成功"}] * 2,
                             client.stderr())

            # The document of the session folder: the session and the folder's cookie, the
            # longer path first, as the webview sends them.
            self.assertEqual(crm_cookies[0], ("/docs/report.pdf", f"folder=docs; sid={SESSION}"))
            # The redirect's first request has the CRM's session; the second host gets its own
            # cookie and nothing of the CRM's.
            self.assertEqual(crm_cookies[1], ("/away.pdf", f"sid={SESSION}"))
            self.assertEqual(other.cookies[-1], ("/doc.pdf", "other=two"))
            self.assertEqual(len(crm_cookies), 2)

            harness.wait_for(lambda: len(cups.printed()) == 2, timeout=60,
                             what="both documents printed")
            client.stop()
            for text in (client.stdout(), client.stderr()):
                self.assertNotIn(SESSION, text)
                self.assertNotIn("other=two", text)


if __name__ == "__main__":
    unittest.main()
