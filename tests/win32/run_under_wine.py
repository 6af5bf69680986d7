#!/usr/bin/python3
"""Runs a Windows test executable under wine with the real parts it talks to.

    run_under_wine.py [--servers] [--cupsd] [--links     makes folders holding symbolic links (wine's Win32 calls cannot make them) and
            passes MERIVANE_LINK_TREES: trees 0..3, each "taviroprint" with a 1000-byte
            file, a folder "sub" with a 5000-byte file and a link "nested-link" to
            "outside", a link "folder-link" to "outside", and "outside" holding a 7777-byte
            "kept.bin".
--xvfb TITLE:KEYS] -- EXE [ARGS...]

--servers   starts tests/printing/http_server.py and tests/updater/update_server.py on free
            loopback ports, signs an update package with the real minisign tool and passes
            MERIVANE_HTTP_URL, MERIVANE_UPDATE_URL and MERIVANE_FIXTURES to the test.
--cupsd     starts the private cupsd (tests/support/cupsd.sh) and passes its variables, so
            that wine's spooler lists its queues; adds the queue MERIVANE_CUPS_TRAYS names,
            which has two trays (cupsd.sh add-trays).
--xvfb TITLE:KEYS
            starts Xvfb, and answers each message box titled TITLE (found with xdotool) with
            the next of the comma-separated KEYS.

--native    runs EXE directly instead of under wine: the Linux build of a portable test meets
            the same servers.

The wine prefix is the caller's (WINEPREFIX); the test's exit status is this script's.
"""
import argparse
import json
import shlex
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
PYTHON = "/usr/bin/python3"


def start_server(argv):
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    return proc, int(line.split()[-1])


def sign(path, key, comment, legacy):
    sig = path + (".legacy" if legacy else "") + "." + os.path.basename(key) + ".minisig"
    cmd = ["minisign", "-S", "-s", key, "-m", path, "-x", sig, "-t", comment]
    if legacy:
        cmd.append("-l")
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return sig


def prepare_update_fixtures(root):
    """A package signed three ways and the update server's routes to it."""
    keys = os.path.join(TESTS, "keys")
    package = os.path.join(root, "package")
    with open(package, "wb") as f:
        f.write(b"MZ" + bytes(range(256)) * 4000 + "更新包".encode())
    comment = "timestamp:1700000000\tfile:package"
    sigs = {
        "prehashed": sign(package, os.path.join(keys, "test.key"), comment, False),
        "legacy": sign(package, os.path.join(keys, "test.key"), comment, True),
        "other": sign(package, os.path.join(keys, "other.key"), comment, False),
    }
    # The legacy format signs the file itself, which the library checks up to 65000 bytes.
    small = os.path.join(root, "small")
    with open(small, "wb") as f:
        f.write("小包".encode() * 1000)
    sigs["small-legacy"] = sign(small, os.path.join(keys, "test.key"), comment, True)
    for name in ("test.pub", "other.pub"):
        shutil.copy(os.path.join(keys, name), os.path.join(root, name))
    for kind, path in sigs.items():
        shutil.copy(path, os.path.join(root, kind + ".minisig"))
    routes = {
        "/package": {"status": 200, "file": "package"},
        "/moved": {"status": 302, "headers": {"Location": "/package"}},
        "/gone": {"status": 404, "body": "no such package"},
    }
    with open(os.path.join(root, "routes.json"), "w") as f:
        json.dump(routes, f)


def make_link_trees(root):
    for i in range(4):
        tree = os.path.join(root, str(i))
        folder = os.path.join(tree, "taviroprint")
        outside = os.path.join(tree, "outside")
        os.makedirs(os.path.join(folder, "sub"))
        os.makedirs(outside)
        for path, size in ((os.path.join(folder, "打印 1.pdf"), 1000),
                           (os.path.join(folder, "sub", "inner.pdf"), 5000),
                           (os.path.join(outside, "kept.bin"), 7777)):
            with open(path, "wb") as f:
                f.write(b"x" * size)
        os.symlink(outside, os.path.join(folder, "folder-link"))
        os.symlink(outside, os.path.join(folder, "sub", "nested-link"))


def answer_boxes(display, title, keys, stop):
    env = dict(os.environ, DISPLAY=display, LC_ALL="C.UTF-8")
    for key in keys:
        window = None
        while not stop.is_set() and window is None:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                                    "^" + title + "$"], env=env, capture_output=True, text=True)
            ids = found.stdout.split()
            if ids:
                window = ids[0]
            else:
                time.sleep(0.2)
        if window is None:
            return
        # The box takes keys once it is mapped and focused.
        time.sleep(0.5)
        subprocess.run(["xdotool", "windowactivate", "--sync", window], env=env,
                       capture_output=True)
        subprocess.run(["xdotool", "key", "--window", window, key], env=env)
        while not stop.is_set():
            # Wine may keep a closed box's window unmapped and map it again for the next box
            # with the same title: only a visible window is a box that waits for its key.
            still = subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                                    "^" + title + "$"], env=env, capture_output=True, text=True)
            if window not in still.stdout.split():
                break
            time.sleep(0.2)


def end_wine_server(env):
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-k"], env=env, **quiet)
    subprocess.run(["wineserver", "-w"], env=env, timeout=30, **quiet)


def start_shared_server(env):
    """Puts back what scripts/test-windows.sh starts: a lasting server and wine's services, their
    output going nowhere so that none holds the next test's output pipe open."""
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-p"], env=env, **quiet)
    subprocess.run(["wine", "cmd", "/c", "exit"], env=env, **quiet)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--servers", action="store_true")
    parser.add_argument("--cupsd", action="store_true")
    parser.add_argument("--links", action="store_true")
    parser.add_argument("--native", action="store_true")
    parser.add_argument("--xvfb")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command

    env = dict(os.environ)
    cleanup = []
    scratch = tempfile.mkdtemp(prefix="merivane-wine-")
    cleanup.append(lambda: shutil.rmtree(scratch, ignore_errors=True))
    try:
        if args.servers:
            http, http_port = start_server([PYTHON, os.path.join(TESTS, "printing", "http_server.py")])
            cleanup.append(http.kill)
            update_root = os.path.join(scratch, "update")
            os.mkdir(update_root)
            prepare_update_fixtures(update_root)
            update, update_port = start_server(
                [PYTHON, os.path.join(TESTS, "updater", "update_server.py"), "--root", update_root])
            cleanup.append(update.kill)
            env["MERIVANE_HTTP_URL"] = "http://127.0.0.1:%d" % http_port
            env["MERIVANE_UPDATE_URL"] = "http://127.0.0.1:%d" % update_port
            env["MERIVANE_FIXTURES"] = update_root
        if args.links:
            trees = os.path.join(scratch, "links")
            make_link_trees(trees)
            env["MERIVANE_LINK_TREES"] = trees
        if args.cupsd:
            cups_dir = os.path.join(scratch, "cups")
            script = os.path.join(TESTS, "support", "cupsd.sh")
            out = subprocess.run([script, "start", cups_dir, str(os.getpid())], check=True,
                                 capture_output=True, text=True).stdout
            cleanup.append(lambda: subprocess.run([script, "stop", cups_dir],
                                                  capture_output=True))
            for line in out.splitlines():
                # Shell assignments: NAME=value with the value quoted for the shell.
                name, _, value = line.partition("=")
                words = shlex.split(value)
                env[name] = " ".join(words)
            # And a queue with trays, which the cups-pdf queues have none of.
            subprocess.run([script, "add-trays", cups_dir, "merivane_trays"], check=True,
                           capture_output=True)
            env["MERIVANE_CUPS_TRAYS"] = "merivane_trays"
        stop = threading.Event()
        if args.xvfb:
            # Xvfb picks a free display itself and writes its number to the pipe.
            read_end, write_end = os.pipe()
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                     "1024x768x24", "-nolisten", "tcp"], pass_fds=(write_end,),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write_end)
            cleanup.append(xvfb.kill)
            with os.fdopen(read_end) as numbers:
                display = ":" + numbers.readline().strip()
            env["DISPLAY"] = display
            title, _, keys = args.xvfb.partition(":")
            env["MERIVANE_BOX_TITLE"] = title
            answerer = threading.Thread(target=answer_boxes,
                                        args=(display, title, keys.split(","), stop), daemon=True)
            answerer.start()
        if args.xvfb and not args.native:
            # The wine desktop belongs to the display of the program that started it: a server
            # kept for the whole run holds one started without a display, on which no box can
            # show. This test gets its own server, and leaves none holding its display.
            end_wine_server(env)
            cleanup.append(lambda: start_shared_server(os.environ))
            cleanup.append(lambda: end_wine_server(env))
        result = subprocess.run(command if args.native else ["wine"] + command, env=env)
        stop.set()
        return result.returncode
    finally:
        for step in reversed(cleanup):
            try:
                step()
            except Exception:
                pass


if __name__ == "__main__":
    sys.exit(main())
