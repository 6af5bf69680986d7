#!/usr/bin/env python3
"""A small update server for the tests: answers GET requests from a table of routes.

The table is ROOT/routes.json, read again for every request, so a test can change it while the
server runs:

    {"/path": {"status": 200, "body": "text" | "file": "name in ROOT",
               "headers": {"Name": "value"}, "cut": n}}

With "cut", only the first n bytes of the file are sent after a Content-Length of the whole
file, and the connection is closed: a download cut short.

Paths missing from the table answer 404. Every request is appended to ROOT/requests.jsonl as
{"path", "accept", "user_agent"}. The chosen port is printed as "PORT <n>" on standard output.
The server ends when its standard input reaches end of file, that is when the test that
started it has gone, even if the test crashed. Standard library only.
"""
import argparse
import http.server
import json
import os
import shutil
import sys
import threading

LOG_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    root = "."

    def do_GET(self):
        with LOG_LOCK:
            with open(os.path.join(self.root, "requests.jsonl"), "a", encoding="utf-8") as log:
                log.write(json.dumps({
                    "path": self.path,
                    "accept": self.headers.get("Accept"),
                    "user_agent": self.headers.get("User-Agent"),
                }) + "\n")
        try:
            with open(os.path.join(self.root, "routes.json"), encoding="utf-8") as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        route = routes.get(self.path)
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        status = route.get("status", 200)
        self.send_response(status)
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        if "file" in route:
            path = os.path.join(self.root, route["file"])
            self.send_header("Content-Length", str(os.path.getsize(path)))
            self.end_headers()
            with open(path, "rb") as f:
                try:
                    if "cut" in route:
                        self.wfile.write(f.read(route["cut"]))
                        self.wfile.flush()
                        self.close_connection = True
                    else:
                        shutil.copyfileobj(f, self.wfile, 1 << 20)
                except (BrokenPipeError, ConnectionResetError):
                    pass
            return
        body = route.get("body", "").encode("utf-8")
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status not in (204, 304):
            self.wfile.write(body)

    def log_message(self, fmt, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    Handler.root = args.root
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print(f"PORT {server.server_address[1]}", flush=True)

    def watch_parent():
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
