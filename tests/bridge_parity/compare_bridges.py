#!/usr/bin/python3
"""Sends one table of requests to bridges of several builds and compares every reply byte.

    compare_bridges.py [--cupsd] NAME=COMMAND [NAME=COMMAND ...]

Each COMMAND (split like a shell would) starts a bridge host, which prints "listening PORT"
and serves until its standard input ends (tests/bridge_parity/bridge_host.cpp). For each host
the table is sent over fresh connections: the handshake answer, the greeting, each request's
reply (a request without one is followed by a probe whose reply must come first), the close,
and the answers to refused handshakes, all recorded as bytes. The first host's record is
checked against the expected values of the table; every other host's record must equal it
byte for byte.

--cupsd starts the private cupsd (tests/support/cupsd.sh) for all hosts, so that the greeting
lists its queues.
"""
import base64
import os
import shlex
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
KEY = "dGhlIHNhbXBsZSBub25jZQ=="
PROBE = b'{"type":"getDirectorySize","directory":"measured"}'
PROBE_REPLY = b'{"data":1000,"type":"getDirectorySize"}'
READ_SECONDS = 20


def size_reply(n):
    return b'{"data":%d,"type":"getDirectorySize"}' % n


def error_reply(text):
    return ('{"message":"%s","type":"error"}' % text).encode()


# (what is sent, the reply expected or None when none is expected, a name)
# A str is sent as a text frame, bytes as a binary frame.
REQUESTS = [
    ('{"type":"getDirectorySize"}', size_reply(3345), "the default folder"),
    ('{"type":"getDirectorySize","directory":"taviroprint"}', size_reply(3345), "named"),
    ('{"type":"getDirectorySize","directory":"打印"}', size_reply(700), "a Chinese name"),
    ('{"type":"getDirectorySize","directory":"missing"}', size_reply(0), "a missing folder"),
    ('{"type":"getDirectorySize","directory":5}', size_reply(3345), "a name that is no string"),
    ('{"directory":"measured","type":"getDirectorySize","type":"getDirectorySize"}',
     size_reply(1000), "a member given twice"),
    ('{"type":"getDirectorySize","directory":"../etc"}', error_reply("非法的目录名: ../etc"),
     "a parent folder"),
    ('{"type":"getDirectorySize","directory":"a\\\\b"}', error_reply("非法的目录名: a\\\\b"),
     "a backslash"),
    ('{"type":"getDirectorySize","directory":"C:x"}', error_reply("非法的目录名: C:x"),
     "a drive"),
    ('{"type":"getDirectorySize","directory":" . "}', error_reply("非法的目录名:  . "),
     "dots and spaces"),
    ('{"type":"clearDirectory","directory":"cleared"}', b'{"type":"clearDirectory"}',
     "clearing a folder"),
    ('{"type":"getDirectorySize","directory":"cleared"}', size_reply(0), "a cleared folder"),
    ('{"type":"clearDirectory","directory":"nowhere"}', b'{"type":"clearDirectory"}',
     "clearing a missing folder"),
    ('{"type":"clearDirectory","directory":".."}', error_reply("非法的目录名: .."),
     "clearing the parent"),
    ('{"type":"clearCache"}', b'{"type":"clearCacheSuccess"}', "the cache"),
    ('{"type":"printPdf"}', '{"data":"缺少 printPdf 数据","type":"printError"}'.encode(),
     "printing without data"),
    ('{"type":"printPdf","data":null}', '{"data":"缺少 pdfUrl","type":"printError"}'.encode(),
     "printing with null data"),
    ('{"type":"printPdf","data":{"pdfUrl":""}}',
     '{"data":"缺少 pdfUrl","type":"printError"}'.encode(), "printing an empty address"),
    ('{"type":"getdirectorysize"}', None, "a name in another case"),
    ('{"type":"nothing"}', None, "an unknown type"),
    ('[1,2,3]', None, "an array"),
    ('not json', None, "text that is not JSON"),
    ('{"type":"getDirectorySize"', None, "a message cut short"),
    ('[' * 600 + ']' * 600, None, "nesting too deep"),
    (b'{"type":"getDirectorySize"}', None, "a binary frame"),
]


def upgrade_request(port, origin=None, host=None):
    lines = ["GET / HTTP/1.1", "Host: %s" % (host or "127.0.0.1:%d" % port),
             "Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Key: " + KEY,
             "Sec-WebSocket-Version: 13"]
    if origin:
        lines.append("Origin: " + origin)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


# Handshakes the bridge refuses, and a request that is not a handshake at all. The answer is
# recorded up to the end of the connection.
REFUSALS = [
    ("an origin that is not allowed", dict(origin="http://evil.example")),
    ("a host that is not loopback", dict(host="evil.example:{port}")),
    ("a plain request", None),
]


class Connection:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=READ_SECONDS)
        self.buffer = b""

    def read_some(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("the bridge closed the connection")
        self.buffer += chunk

    def read_exact(self, n):
        while len(self.buffer) < n:
            self.read_some()
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def read_until(self, marker):
        while marker not in self.buffer:
            self.read_some()
        end = self.buffer.index(marker) + len(marker)
        out, self.buffer = self.buffer[:end], self.buffer[end:]
        return out

    def read_to_end(self):
        try:
            while True:
                self.read_some()
        except (EOFError, ConnectionResetError):
            pass
        return self.buffer

    def send_frame(self, opcode, payload):
        mask = os.urandom(4)
        header = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def read_frame(self):
        """One whole frame as it came: its header bytes and its payload."""
        head = self.read_exact(2)
        n = head[1] & 0x7F
        extra = b""
        if n == 126:
            extra = self.read_exact(2)
            n = struct.unpack(">H", extra)[0]
        elif n == 127:
            extra = self.read_exact(8)
            n = struct.unpack(">Q", extra)[0]
        return head + extra, self.read_exact(n)


def record_host(port):
    """The bytes a bridge answers to the table, as (step, bytes) pairs."""
    record = []
    conn = Connection(port)
    conn.sock.sendall(upgrade_request(port))
    record.append(("handshake answer", conn.read_until(b"\r\n\r\n")))
    head, payload = conn.read_frame()
    record.append(("greeting", head + payload))
    for sent, expected, name in REQUESTS:
        if isinstance(sent, bytes):
            conn.send_frame(0x2, sent)
        else:
            conn.send_frame(0x1, sent.encode())
        if expected is None:
            # No reply of its own: the next reply is the probe's.
            conn.send_frame(0x1, PROBE)
        head, payload = conn.read_frame()
        record.append((name, head + payload))
    conn.send_frame(0x8, struct.pack(">H", 1000))
    head, payload = conn.read_frame()
    record.append(("close", head + payload))
    conn.sock.close()

    for name, options in REFUSALS:
        conn = Connection(port)
        if options is None:
            conn.sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
        else:
            formatted = {k: v.format(port=port) for k, v in options.items()}
            conn.sock.sendall(upgrade_request(port, **formatted))
        record.append((name, conn.read_to_end()))
        conn.sock.close()
    return record


def payload_of(frame):
    n = frame[1] & 0x7F
    skip = 2 + (2 if n == 126 else 8 if n == 127 else 0)
    return frame[skip:]


def check_expected(record):
    """Differences between the first host's record and the table's expectations."""
    problems = []
    steps = dict(record)
    if not steps["handshake answer"].startswith(b"HTTP/1.1 101 "):
        problems.append("handshake answer: %r" % steps["handshake answer"])
    greeting = payload_of(steps["greeting"])
    if not (greeting.startswith(b'{"data":[') and greeting.endswith(b'],"type":"printerList"}')):
        problems.append("greeting: %r" % greeting)
    for sent, expected, name in REQUESTS:
        got = payload_of(steps[name])
        if expected is None:
            expected_reply = PROBE_REPLY
        else:
            expected_reply = expected
        if got != expected_reply:
            problems.append("%s: sent %r, got %r, expected %r" % (name, sent[:80], got,
                                                                 expected_reply))
    for name, _ in REFUSALS:
        answer = steps[name]
        if not answer.startswith(b"HTTP/1.1 4"):
            problems.append("%s: %r" % (name, answer[:200]))
    return problems


def start_host(command, env):
    proc = subprocess.Popen(shlex.split(command), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env=env)
    # The host's own log lines come first; it is read to its end so that it never blocks on
    # a full pipe. A first start under wine may set up its prefix, which takes a while.
    found = threading.Event()
    port = [None]
    lines = []

    def read_lines():
        for line in proc.stdout:
            lines.append(line)
            words = line.split()
            if port[0] is None and len(words) == 2 and words[0] == b"listening":
                port[0] = int(words[1])
                found.set()
        found.set()

    threading.Thread(target=read_lines, daemon=True).start()
    found.wait(240)
    if port[0] is None:
        proc.kill()
        raise RuntimeError("%s did not start: %r" % (command, b"".join(lines)))
    return proc, port[0]


def stop_host(proc):
    try:
        proc.stdin.close()
        proc.wait(30)
    except Exception:
        proc.kill()
        proc.wait()


def main(argv):
    use_cupsd = "--cupsd" in argv
    hosts = [a.split("=", 1) for a in argv if a != "--cupsd"]
    if not hosts or any(len(h) != 2 for h in hosts):
        print(__doc__)
        return 2
    scratch = tempfile.mkdtemp(prefix="merivane-parity-")
    env = dict(os.environ)
    # Home, cache and temp of the Linux host: a scratch folder, never the user's own.
    for name, below in (("HOME", "home"), ("XDG_CACHE_HOME", "home/.cache"),
                        ("XDG_DATA_HOME", "home/.local/share"), ("TMPDIR", "tmp")):
        path = os.path.join(scratch, below)
        os.makedirs(path, exist_ok=True)
        env[name] = path
    env["CUPS_SERVER"] = os.path.join(scratch, "no-cupsd.sock")
    cups_dir = os.path.join(scratch, "cups")
    script = os.path.join(TESTS, "support", "cupsd.sh")
    failures = []
    try:
        if use_cupsd:
            out = subprocess.run([script, "start", cups_dir, str(os.getpid())], check=True,
                                 capture_output=True, text=True).stdout
            for line in out.splitlines():
                name, _, value = line.partition("=")
                env[name] = " ".join(shlex.split(value))
        records = []
        for name, command in hosts:
            proc, port = start_host(command, env)
            try:
                records.append((name, record_host(port)))
            finally:
                stop_host(proc)
            print("%s: %d replies recorded" % (name, len(records[-1][1])))
        first_name, first = records[0]
        for problem in check_expected(first):
            failures.append("%s: %s" % (first_name, problem))
        print("%s greets with %r" % (first_name, payload_of(dict(first)["greeting"]).decode()))
        for name, record in records[1:]:
            for (step, expected), (_, got) in zip(first, record):
                if expected != got:
                    failures.append("%s differs from %s at %s:\n  %r\n  %r" %
                                    (name, first_name, step, expected, got))
            if len(record) != len(first):
                failures.append("%s recorded %d steps, %s %d" % (name, len(record), first_name,
                                                                 len(first)))
    finally:
        if use_cupsd:
            subprocess.run([script, "stop", cups_dir], capture_output=True)
        shutil.rmtree(scratch, ignore_errors=True)
    for failure in failures:
        print("FAIL " + failure)
    if not failures:
        print("every reply is the same, byte for byte")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
