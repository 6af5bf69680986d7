#!/usr/bin/python3
"""What a process of another local account does to the bridge; the tests run it as `nobody`
(setpriv --reuid=nobody --regid=nogroup --clear-groups). Standard library only.

  other_account.py listen [PORT]     listens on 127.0.0.1:PORT (0: a free port), prints the port
                                     and holds it until standard input closes
  other_account.py connect PORT      opens a TCP connection to 127.0.0.1:PORT, prints
                                     "connected <its own port>" and holds it until standard
                                     input closes
  other_account.py silent PORT       opens a TCP connection to 127.0.0.1:PORT, sends nothing
                                     and prints the first line of what comes back ("closed"
                                     when nothing does)
  other_account.py handshake PORT    sends a WebSocket upgrade request to 127.0.0.1:PORT and
                                     prints the status line of the answer ("HTTP/1.1 101 …"),
                                     or "closed" when the connection ended without one
"""
import socket
import sys


def wait_for_stdin_end():
    try:
        while sys.stdin.buffer.read(4096):
            pass
    except OSError:
        pass


def listen(port):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(4)
    print(listener.getsockname()[1], flush=True)
    wait_for_stdin_end()


def connect(port):
    conn = socket.create_connection(("127.0.0.1", port), timeout=10)
    print("connected", conn.getsockname()[1], flush=True)
    wait_for_stdin_end()
    conn.close()


def status_line(port, send=True):
    """The status line of the answer to a WebSocket upgrade request (none sent when `send` is
    false), or "closed" when the connection ended without one."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        request = (f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                   "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        try:
            if send:
                conn.sendall(request.encode())
        except OSError:
            pass  # a server that answered and closed at once; its answer may still be there
        data = b""
        try:
            while b"\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        return data.split(b"\r\n", 1)[0].decode("latin-1") if b"\r\n" in data else "closed"


def handshake(port, send=True):
    print(status_line(port, send), flush=True)


def main(argv):
    if len(argv) >= 1 and argv[0] == "listen":
        listen(int(argv[1]) if len(argv) > 1 else 0)
    elif len(argv) == 2 and argv[0] == "connect":
        connect(int(argv[1]))
    elif len(argv) == 2 and argv[0] in ("handshake", "silent"):
        handshake(int(argv[1]), send=argv[0] == "handshake")
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
