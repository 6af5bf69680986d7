#!/usr/bin/python3
"""HTTP server on loopback for the download and print tests.

Prints its port on the first line of standard output, then serves until killed or until its
standard input closes:
  /pdf/<label>?pages=N&w=PT&h=PT&marks=1&delay=S&track=NAME
                                          a generated PDF showing <label> (and the scale
                                          marks of make_pdf.py with marks=1), after S
                                          seconds; counted as in flight for NAME (see /stats)
  /bytes/<count>                          <count> bytes of filler, streamed in 1 MiB pieces
  /redirect?to=<path>&code=<status>       a redirect to <path> (status 302 by default)
  /loop                                   a redirect to itself
  /status/<code>                          that status with a short body
  /empty                                  200 with an empty body
  /broken                                 announces 1000 bytes, sends 100, closes
  /login                                  200 with an HTML login page (an expired link)
  /cookie-pdf                             a PDF showing the request's Cookie header
  /short-pdf                              announces 2000 bytes, sends 1500 of a PDF, closes
  /prefixed/<n>                           <n> bytes of filler, then a PDF
  /chunked/<whole|cut|cut-mid|malformed>  a PDF in chunks: whole; cut off after the first
                                          chunk; cut inside the second; or a first chunk
                                          followed by a bad size line
  /stall-body                             sends headers and 100 bytes, then nothing
  /stall-headers                          reads the request and never answers
  /barrier/<name>/<n>/<label>             waits until <n> requests of <name> are in flight
                                          (at most 20 s, then 503), then a PDF of <label>
  /stats/<name>                           {"max": most requests of <name> in flight at once}

With --silent-unix PATH it instead listens on a Unix socket, accepts and never answers.
With --tls CERT KEY it serves the same over https with that certificate.
"""
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import make_pdf  # noqa: E402

lock = threading.Condition()
in_flight = {}
max_in_flight = {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, content_type="application/pdf"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def pdf(self, label, query):
        pages = int(query.get("pages", ["1"])[0])
        width = float(query.get("w", ["595"])[0])
        height = float(query.get("h", ["842"])[0])
        pad = int(query.get("pad", ["0"])[0])
        marks = query.get("marks", ["0"])[0] == "1"
        # The PDF's text is Latin-1; other characters show as "?".
        label = label.encode("latin-1", "replace").decode("latin-1")
        return make_pdf.build(pages, width, height, label, pad, marks)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        parts = [urllib.parse.unquote(p) for p in url.path.split("/")[1:]]
        kind = parts[0] if parts else ""

        if kind == "pdf":
            delay = float(query.get("delay", ["0"])[0])
            track = query.get("track", [None])[0]
            if track:
                with lock:
                    in_flight[track] = in_flight.get(track, 0) + 1
                    max_in_flight[track] = max(max_in_flight.get(track, 0), in_flight[track])
            try:
                body = self.pdf(parts[1], query)
                if delay:
                    time.sleep(delay)
                self.send_body(200, body)
            finally:
                if track:
                    with lock:
                        in_flight[track] -= 1
        elif kind == "bytes":
            count = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(count))
            self.end_headers()
            piece = b"%PDF-1.4 filler " * 65536
            sent = 0
            while sent < count:
                n = min(len(piece), count - sent)
                self.wfile.write(piece[:n] if n < len(piece) else piece)
                sent += n
        elif kind == "redirect":
            code = int(query.get("code", ["302"])[0])
            self.send_response(code)
            self.send_header("Location", query["to"][0])
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif kind == "loop":
            self.send_response(302)
            self.send_header("Location", "/loop")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif kind == "status":
            self.send_body(int(parts[1]), b"status body\n", "text/plain")
        elif kind == "empty":
            self.send_body(200, b"")
        elif kind == "broken":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"B" * 100)
            self.wfile.flush()
            self.close_connection = True
        elif kind == "cookie-pdf":
            # A document that shows the Cookie header it was asked with: "cookie[...]".
            label = "cookie[" + (self.headers.get("Cookie") or "") + "]"
            self.send_body(200, make_pdf.build(1, 300, 400, label, 0))
        elif kind == "login":
            page = b"<!DOCTYPE html>\n<html><body><form>login</form></body></html>\n"
            self.send_body(200, page, "text/html; charset=utf-8")
        elif kind == "short-pdf":
            self.send_response(200)
            self.send_header("Content-Type", "application/pdf")
            self.send_header("Content-Length", "2000")
            self.end_headers()
            self.wfile.write(self.pdf("short", query)[:1500].ljust(1500, b" "))
            self.wfile.flush()
            self.close_connection = True
        elif kind == "prefixed":
            self.send_body(200, b"x" * int(parts[1]) + self.pdf("prefixed", query))
        elif kind == "chunked":
            body = self.pdf("chunked", query)
            self.send_response(200)
            self.send_header("Content-Type", "application/pdf")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            half = len(body) // 2
            self.wfile.write(b"%x\r\n%s\r\n" % (half, body[:half]))
            if parts[1] == "whole":
                self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(body) - half, body[half:]))
            elif parts[1] == "cut-mid":
                self.wfile.write(b"%x\r\n%s" % (len(body) - half, body[half:half + 10]))
            elif parts[1] == "malformed":
                self.wfile.write(b"zz\r\n" + body[half:])
            self.wfile.flush()
            self.close_connection = True
        elif kind == "stall-body":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"S" * 100)
            self.wfile.flush()
            self.hold()
        elif kind == "stall-headers":
            self.hold()
        elif kind == "barrier":
            name, wanted, label = parts[1], int(parts[2]), parts[3]
            with lock:
                in_flight[name] = in_flight.get(name, 0) + 1
                max_in_flight[name] = max(max_in_flight.get(name, 0), in_flight[name])
                lock.notify_all()
                ok = lock.wait_for(lambda: max_in_flight[name] >= wanted, timeout=20)
            try:
                if ok:
                    self.send_body(200, self.pdf(label, query))
                else:
                    self.send_body(503, b"barrier not reached\n", "text/plain")
            finally:
                with lock:
                    in_flight[name] -= 1
        elif kind == "stats":
            with lock:
                body = json.dumps({"max": max_in_flight.get(parts[1], 0)}).encode()
            self.send_body(200, body, "application/json")
        else:
            self.send_body(404, b"not found\n", "text/plain")

    def hold(self):
        # Keeps the connection open and silent until the client goes away.
        self.close_connection = True
        try:
            while self.rfile.read(1):
                pass
        except OSError:
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def exit_with_parent():
    # The test keeps our standard input open; when it ends, for whatever reason, so do we.
    try:
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        os._exit(0)


def silent_unix(path):
    """A scheduler that accepts connections and never answers."""
    import socket

    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)
    print(0, flush=True)
    threading.Thread(target=exit_with_parent, daemon=True).start()
    held = []
    while True:
        conn, _ = listener.accept()
        held.append(conn)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--silent-unix":
        silent_unix(sys.argv[2])
        return
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        import ssl

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=exit_with_parent, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
