#!/usr/bin/python3
"""A bridge host refuses a client whose account it cannot establish, and says why.

  foreign_client.py "HOST COMMAND" EXPECTED_REASON

Starts the host (bridge_host.cpp, e.g. "wine win_bridge_host.exe"), connects to it from this
process and sends a WebSocket upgrade request: the answer must be 403, and the host's standard
error must hold exactly one line, "[taviro] ws connection error: handshake refused: " followed by
EXPECTED_REASON (a prefix). Under wine this process is not a wine process, so wine's TCP table
names no owner process for its end of the connection: the refusal path with its reason.
"""
import os
import shlex
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import compare_bridges  # noqa: E402
import other_account  # noqa: E402


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    command, reason = argv
    scratch = tempfile.mkdtemp(prefix="merivane-foreign-")
    env = dict(os.environ, HOME=scratch, TMPDIR=scratch, XDG_CACHE_HOME=scratch,
               XDG_DATA_HOME=scratch, CUPS_SERVER=os.path.join(scratch, "no-cupsd.sock"))
    err_path = os.path.join(scratch, "stderr")
    with open(err_path, "wb") as err:
        proc = subprocess.Popen(shlex.split(command), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=err, env=env)
    port = None
    deadline = time.monotonic() + 240
    for line in proc.stdout:
        words = line.split()
        if len(words) == 2 and words[0] == b"listening":
            port = int(words[1])
            break
        if time.monotonic() > deadline:
            break
    threading.Thread(target=lambda: proc.stdout.read(), daemon=True).start()
    failures = []
    try:
        if port is None:
            failures.append("the host did not start")
        else:
            status = other_account.status_line(port)
            print("answer:", status)
            if status != "HTTP/1.1 403 Forbidden":
                failures.append("expected 403, got %r" % status)
            expected = "[taviro] ws connection error: handshake refused: " + reason
            lines = []
            for _ in range(100):
                with open(err_path, encoding="utf-8", errors="replace") as f:
                    lines = [l for l in f.read().splitlines() if l.startswith("[taviro] ")]
                if lines:
                    break
                time.sleep(0.1)
            print("log:", lines)
            if len(lines) != 1 or not lines[0].startswith(expected):
                failures.append("expected one line starting %r, got %r" % (expected, lines))
    finally:
        compare_bridges.stop_host(proc)
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
