#!/usr/bin/env python3
"""The demo CRM site: serves demo/site on 127.0.0.1 (port 18080 by default) and a demo update
endpoint that always answers 204 (no update). Standard library only.

Tests start it in their own process with `DemoServer(port, autotest=...)`: every page then
carries a <meta name="merivane-autotest"> tag with the test's options, and POST /autotest/report
hands the page's reports to the test."""
import argparse
import http.server
import json
import os
import sys
import threading
from html import escape

SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site")
DEFAULT_PORT = 18080


class Handler(http.server.SimpleHTTPRequestHandler):
    # Set per server by DemoServer: None, or {"options": dict, "sink": callable(report)}.
    autotest = None

    extensions_map = {
        **http.server.SimpleHTTPRequestHandler.extensions_map,
        ".js": "text/javascript; charset=utf-8",
        ".css": "text/css; charset=utf-8",
        ".html": "text/html; charset=utf-8",
        ".pdf": "application/pdf",
    }

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=SITE, **kwargs)

    def end_headers(self):
        # The demo pages change while people work on them; never serve a stale copy.
        self.send_header("Cache-Control", "no-cache")
        super().end_headers()

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path.startswith("/updates/"):
            self.send_response(204)
            self.end_headers()
            return
        if path == "/":
            self.send_response(302)
            self.send_header("Location", "/login/")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.autotest is not None and (path.endswith("/") or path.endswith(".html")):
            if self._send_page_with_hooks(path):
                return
        super().do_GET()

    def do_POST(self):
        if self.autotest is None or self.path != "/autotest/report":
            self.send_error(404)
            return
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        try:
            report = json.loads(body)
        except ValueError:
            report = {"unparsable": body.decode("utf-8", "replace")}
        self.autotest["sink"](report)
        self.send_response(204)
        self.end_headers()

    def _send_page_with_hooks(self, path):
        file = self.translate_path(path)
        if os.path.isdir(file):
            file = os.path.join(file, "index.html")
        if not os.path.isfile(file):
            return False
        with open(file, encoding="utf-8") as f:
            html = f.read()
        meta = '<meta name="merivane-autotest" content="{}">'.format(
            escape(json.dumps(self.autotest["options"]), quote=True))
        html = html.replace("<head>", "<head>\n" + meta, 1)
        body = html.encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        return True

    def log_message(self, fmt, *args):
        if self.autotest is None:
            sys.stderr.write("[demo] " + (fmt % args) + "\n")


class DemoServer:
    """The demo site on a background thread. Use as a context manager."""

    def __init__(self, port=DEFAULT_PORT, host="127.0.0.1", autotest_options=None, report_sink=None):
        handler = Handler
        if report_sink is not None:
            handler = type("AutotestHandler", (Handler,), {
                "autotest": {"options": dict(autotest_options or {}), "sink": report_sink}})
        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer((host, port), handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @property
    def port(self):
        return self.server.server_address[1]

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def main():
    parser = argparse.ArgumentParser(description="Serves the demo CRM site.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT)
    args = parser.parse_args()
    http.server.ThreadingHTTPServer.allow_reuse_address = True
    server = http.server.ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    print(f"demo CRM site on http://{args.host}:{args.port}/login/", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
