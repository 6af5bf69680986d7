"""Test support for driving the real client: a private X server, a CRM site on the configured
address (127.0.0.1:18080) whose pages report back over HTTP, and the client process itself with
its home, data, cache and temp folders pointed at a scratch folder.

Standard library only; run with /usr/bin/python3."""
import http.server
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

CRM_HOST = "127.0.0.1"
CRM_PORT = 18080
CRM_ORIGIN = f"http://{CRM_HOST}:{CRM_PORT}"

# Pages include this to report to the test: report({...}) posts JSON to /report.
REPORT_JS = """
<script>
function report(obj) {
  return fetch('/report', {method: 'POST', headers: {'Content-Type': 'application/json'},
                           body: JSON.stringify(obj)});
}
</script>
"""


def private_base(env):
    """The client's private base folder of the print folders under env's TMPDIR, made as the
    client makes it (owner only) when missing."""
    base = os.path.join(env["TMPDIR"], f"com.taviro.lomeka-{os.geteuid()}")
    os.makedirs(base, mode=0o700, exist_ok=True)
    os.chmod(base, 0o700)
    return base


def wait_for(predicate, timeout=20.0, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def lpstat_printers(env):
    """(names in order, default name) as lpstat sees them."""
    out = subprocess.run(["lpstat", "-p", "-d"], env=env, capture_output=True, text=True).stdout
    names, default = [], None
    for line in out.splitlines():
        if line.startswith("printer "):
            names.append(line.split()[1])
        elif "system default destination:" in line:
            default = line.split(":", 1)[1].strip()
    return names, default


class Xvfb:
    """A private X server on a free display number."""

    def __init__(self, size="2560x1440x24"):
        self.size = size
        self.proc = None
        self.display = None

    def __enter__(self):
        for n in range(90, 190):
            if os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
                continue
            self.proc = subprocess.Popen(
                ["Xvfb", f":{n}", "-screen", "0", self.size, "-nolisten", "tcp"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_for(lambda: os.path.exists(f"/tmp/.X11-unix/X{n}") or self.proc.poll() is not None,
                         timeout=10, what="Xvfb socket")
            except AssertionError:
                self.proc.kill()
                continue
            if self.proc.poll() is None:
                self.display = f":{n}"
                return self
        raise RuntimeError("no free X display")

    def __exit__(self, *exc):
        if self.proc:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()


BRIDGE_PORT = 16888


def open_bridge(origin=None, timeout=10):
    """Sends a WebSocket upgrade request to the client's bridge (with an Origin header when
    `origin` is given) and returns the status line of the answer and, when the connection was
    accepted, the payload of the first frame (the greeting), read whole."""
    with socket.create_connection(("127.0.0.1", BRIDGE_PORT), timeout=timeout) as s:
        s.settimeout(timeout)
        request = (f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{BRIDGE_PORT}\r\n"
                   "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")
        if origin is not None:
            request += f"Origin: {origin}\r\n"
        s.sendall((request + "\r\n").encode())
        data = b""

        def need(size):
            nonlocal data
            while len(data) < size:
                chunk = s.recv(65536)
                if not chunk:
                    raise AssertionError("the bridge closed the connection early")
                data += chunk

        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, data = data.partition(b"\r\n\r\n")
        status = head.split(b"\r\n", 1)[0].decode()
        if " 101 " not in status:
            return status, None
        # A server frame: FIN/opcode byte, then a 7-bit length or 126/127 and 2/8 length bytes.
        need(2)
        length, at = data[1] & 0x7F, 2
        if length >= 126:
            extra = 2 if length == 126 else 8
            need(2 + extra)
            length, at = int.from_bytes(data[2:2 + extra], "big"), 2 + extra
        need(at + length)
        return status, data[at:at + length]


class XvfbTestCase(unittest.TestCase):
    """Test cases that share one private X server, self.x, for the whole class."""

    @classmethod
    def setUpClass(cls):
        cls.x = Xvfb().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.x.__exit__(None, None, None)


class CrmSite:
    """The CRM address of the configuration, served by the test. `pages` maps a path to HTML
    (or a callable returning (status, headers, body), headers a dict or a list of pairs);
    every POST /report is queued."""

    def __init__(self, pages=None, host=CRM_HOST, port=CRM_PORT):
        self.pages = dict(pages or {})
        self.reports = queue.Queue()
        self.requests = []
        self.user_agents = []  # (path, User-Agent header) of every GET, in order
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                site.requests.append(self.path)
                site.user_agents.append((self.path, self.headers.get("User-Agent", "")))
                page = site.pages.get(self.path.split("?")[0])
                if page is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if callable(page):
                    status, headers, body = page(self)
                else:
                    status, headers, body = 200, {"Content-Type": "text/html; charset=utf-8"}, page
                if isinstance(body, str):
                    body = body.encode()
                self.send_response(status)
                # A list of pairs may name a header more than once (Set-Cookie).
                for k, v in (headers.items() if isinstance(headers, dict) else headers):
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                if self.path == "/report":
                    try:
                        site.reports.put(json.loads(body))
                    except ValueError:
                        site.reports.put({"unparsable": body.decode(errors="replace")})
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer((host, port), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    def next_report(self, timeout=20.0, match=None):
        """The next report (for which match(report) holds, when given)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for a page report")
            try:
                r = self.reports.get(timeout=left)
            except queue.Empty:
                raise AssertionError("timed out waiting for a page report") from None
            if match is None or match(r):
                return r


class Client:
    """The real client, started with a scratch home. Use as a context manager."""

    def __init__(self, binary, display, extra_env=None):
        self.binary = binary
        self.display = display
        self.scratch = tempfile.mkdtemp(prefix="merivane-client-")
        self.env = dict(os.environ)
        for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "home/.local/share"),
                          ("XDG_CACHE_HOME", "home/.cache"), ("XDG_CONFIG_HOME", "home/.config"),
                          ("XDG_RUNTIME_DIR", "runtime"), ("TMPDIR", "tmp")):
            path = os.path.join(self.scratch, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            self.env[name] = path
        self.env["DISPLAY"] = display
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        self.env["NO_AT_BRIDGE"] = "1"
        self.env.update(extra_env or {})
        self.proc = None
        self.stdout_path = os.path.join(self.scratch, "stdout.txt")
        self.stderr_path = os.path.join(self.scratch, "stderr.txt")

    def __enter__(self):
        self.start()
        return self

    def start(self):
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([self.binary], env=self.env, stdout=out, stderr=err)
        return self

    def __exit__(self, *exc):
        self.stop()
        if exc[0] is not None:
            # A failing test shows what the client said, which is often why.
            tail = self.stderr()[-4000:]
            sys.stderr.write(f"\n--- the client's log (last {len(tail)} characters) ---\n"
                             f"{tail}\n--- end of the client's log ---\n")
        if not os.environ.get("MERIVANE_KEEP_SCRATCH"):
            shutil.rmtree(self.scratch, ignore_errors=True)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def stdout(self):
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def xdo(self, *args, check=True):
        r = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True)
        if check and r.returncode != 0:
            raise AssertionError(f"xdotool {' '.join(args)} failed: {r.stderr}")
        return r.stdout

    def windows(self, name="Merivane"):
        """X ids of the client's visible top-level windows with this exact title."""
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid),
                            "--name", f"^{name}$"], env=self.env, capture_output=True, text=True)
        return [w for w in r.stdout.split()]

    def wait_window(self, name="Merivane", count=1, timeout=30.0):
        return wait_for(lambda: (lambda ws: ws if len(ws) >= count else None)(self.windows(name)),
                        timeout=timeout, what=f"{count} window(s) named {name!r}")

    def geometry(self, window):
        """(width, height) of an X window."""
        out = subprocess.run(["xwininfo", "-id", window], env=self.env, capture_output=True,
                             text=True).stdout
        fields = {}
        for line in out.splitlines():
            if ":" in line:
                k, v = line.strip().split(":", 1)
                fields[k.strip()] = v.strip()
        return int(fields["Width"]), int(fields["Height"])

    def xprop(self, window, *props):
        return subprocess.run(["xprop", "-id", window, *props], env=self.env,
                              capture_output=True, text=True).stdout
