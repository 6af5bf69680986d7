"""The demo CRM site served by demo/server.py, on a free port: its pages and the files they
load, the two sample documents, the update endpoint and the hooks that end-to-end tests use."""
import html
import html.parser
import http.client
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(TOP, "demo"))
import server  # noqa: E402

SAMPLES = os.path.join(TOP, "demo", "site", "samples")
# name: (width, height) in points, and text that must be extractable.
SAMPLE_DOCS = {
    "invoice-a4.pdf": ((595.28, 841.89), ["销售发票", "杭州星河电子科技有限公司", "叁仟壹佰肆拾柒元柒角叁分"]),
    "receipt-80x200.pdf": ((226.77, 566.93), ["星河便利店", "R20240518-0186", "谢谢惠顾"]),
}


class Resources(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        for name in ("src", "href"):
            value = attrs.get(name)
            if value and value.startswith("/"):
                self.links.append(value)


def fetch(port, path, method="GET", body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.headers, response.read()
    finally:
        conn.close()


def pdf_info(path):
    out = subprocess.run(["pdfinfo", path], capture_output=True, text=True, check=True).stdout
    fields = dict(line.split(":", 1) for line in out.splitlines() if ":" in line)
    w, h = re.match(r"\s*([\d.]+) x ([\d.]+) pts", fields["Page size"]).groups()
    return int(fields["Pages"].strip()), (float(w), float(h))


def pdf_text(path):
    return subprocess.run(["pdftotext", "-layout", path, "-"], capture_output=True, text=True,
                          check=True).stdout


class DemoSiteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = server.DemoServer(port=0).__enter__()
        cls.port = cls.site.port

    @classmethod
    def tearDownClass(cls):
        cls.site.__exit__(None, None, None)

    def test_pages_and_everything_they_load(self):
        status, headers, _ = fetch(self.port, "/")
        self.assertEqual((status, headers.get("Location")), (302, "/login/"))
        for page in ("/login/", "/print-center/"):
            status, headers, body = fetch(self.port, page)
            self.assertEqual(status, 200, page)
            self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8", page)
            self.assertNotIn(b"merivane-autotest\" content", body, "hooks are off by default")
            parser = Resources()
            parser.feed(body.decode("utf-8"))
            self.assertTrue(parser.links, page)
            for link in parser.links:
                status, _, content = fetch(self.port, link)
                self.assertEqual(status, 200, f"{page} links to {link}")
                self.assertTrue(content, link)
        self.assertIn("ws://127.0.0.1:16888", fetch(self.port, "/print-center/print-center.js")[2].decode())
        self.assertEqual(fetch(self.port, "/no/such/page/")[0], 404)

    def test_update_endpoint_has_no_update(self):
        for path in ("/updates/linux/x86_64/1.8.6", "/updates/linux/x86_64/0.0.1?x=1"):
            status, _, body = fetch(self.port, path)
            self.assertEqual((status, body), (204, b""), path)

    def test_samples_are_served_with_their_page_sizes_and_text(self):
        for name, ((width, height), phrases) in SAMPLE_DOCS.items():
            status, headers, body = fetch(self.port, "/samples/" + name)
            self.assertEqual(status, 200, name)
            self.assertEqual(headers["Content-Type"], "application/pdf")
            with open(os.path.join(SAMPLES, name), "rb") as f:
                self.assertEqual(body, f.read())
            path = os.path.join(SAMPLES, name)
            pages, size = pdf_info(path)
            self.assertEqual(pages, 1, name)
            self.assertAlmostEqual(size[0], width, delta=0.01, msg=name)
            self.assertAlmostEqual(size[1], height, delta=0.01, msg=name)
            text = pdf_text(path)
            for phrase in phrases:
                self.assertIn(phrase, text, name)
            fonts = subprocess.run(["pdffonts", path], capture_output=True, text=True, check=True).stdout
            for line in fonts.splitlines()[2:]:
                self.assertRegex(line, r"\byes\s+\S+\s+yes\b", f"{name}: every font embedded, with a Unicode map")

    def test_generator_reproduces_the_committed_samples(self):
        fonts = ["/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                 "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf"]
        if not all(os.path.exists(f) for f in fonts):
            self.skipTest("sample fonts not installed")
        out = tempfile.mkdtemp(prefix="merivane-samples-")
        try:
            subprocess.run([sys.executable, os.path.join(TOP, "demo", "make_samples.py"), out],
                           check=True, capture_output=True)
            for name in SAMPLE_DOCS:
                fresh, committed = os.path.join(out, name), os.path.join(SAMPLES, name)
                self.assertEqual(pdf_info(fresh), pdf_info(committed), name)
                self.assertEqual(pdf_text(fresh), pdf_text(committed),
                                 f"{name} is stale: run demo/make_samples.py and commit the result")
        finally:
            shutil.rmtree(out, ignore_errors=True)

    def test_test_hooks(self):
        self.assertEqual(fetch(self.port, "/autotest/report", "POST", b"{}")[0], 404)
        reports = queue.Queue()
        options = {"doc": "receipt", "printer": "Queue \"A\" <b>"}
        with server.DemoServer(port=0, autotest_options=options, report_sink=reports.put) as hooked:
            for page in ("/login/", "/print-center/", "/print-center/index.html"):
                status, _, body = fetch(hooked.port, page)
                self.assertEqual(status, 200)
                meta = re.search(rb'<meta name="merivane-autotest" content="([^"]*)">', body)
                self.assertIsNotNone(meta, page)
                self.assertEqual(json.loads(html.unescape(meta.group(1).decode())), options)
            status, _, _ = fetch(hooked.port, "/autotest/report", "POST",
                                 json.dumps({"kind": "log", "text": "已连接"}).encode(),
                                 {"Content-Type": "application/json"})
            self.assertEqual(status, 204)
            self.assertEqual(reports.get(timeout=5), {"kind": "log", "text": "已连接"})
            # Files other than pages are served untouched.
            status, _, body = fetch(hooked.port, "/samples/receipt-80x200.pdf")
            self.assertTrue(body.startswith(b"%PDF-"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
