#!/usr/bin/env python3
"""The installed, unmodified Windows client against the stand-in WebView2 runtime, under wine
on a private Xvfb display.

The real installer installs the client into the wine prefix once for the class; the stand-in
(tests/webview2_runtime, built as WebView2Loader.dll) then replaces the SDK's loader beside the
installed merivane.exe. Each case starts the client with a control folder of its own
(MERIVANE_FAKE_WEBVIEW2_DIR: scenario.txt, commands.txt; the stand-in writes journal.txt,
document-N.txt, print-N.txt, menu-N.txt and report.txt), drives it through the stand-in's
commands and the client's real bridge on 127.0.0.1:16888, closes the main window as a window
manager would and checks that the client ended with status 0, no wrong-thread call and no
leaked reference (the stand-in ends the process with 86 otherwise).

The CRM is a loopback HTTP server on the configured address (127.0.0.1:18080), which also
answers the update check with "no update"; PDFs come from tests/printing/http_server.py. Both
fixed ports are held under the lock the project's tests share.

Environment (set by CMake and scripts/test-windows.sh): WINEPREFIX, MERIVANE_INSTALLER,
MERIVANE_CLIENT_EXE, MERIVANE_VERSION, MERIVANE_FAKE_WEBVIEW2 (the stand-in DLL).
"""

import ctypes
import fcntl
import http.server
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = pathlib.Path(__file__).resolve().parent
TESTS = HERE.parent
sys.path.insert(0, str(TESTS / "bridge_parity"))
from compare_bridges import Connection, upgrade_request  # noqa: E402
import wine_client_test as client  # noqa: E402
from wine_client_test import DEADLINE, env  # noqa: E402

CRM_HOST, CRM_PORT = "127.0.0.1", 18080
CRM_PAGE = f"http://{CRM_HOST}:{CRM_PORT}/login/"
POPUP_PAGE = f"http://{CRM_HOST}:{CRM_PORT}/popup/"
BRIDGE_PORT = 16888
OWN_PAGE = "merivane://localhost/"
# The lock every test holding 16888 or 18080 takes, across worktrees and ctest runs.
PORTS_LOCK = "/tmp/merivane-fixed-ports.lock"
# How long one step of a case may take; the stand-in answers within milliseconds.
STEP = 20
# The data folder of the client in the prefix, under %LOCALAPPDATA%.
IDENTIFIER = client.CONFIG["identity"]["identifier"]
WEBVIEW_CACHES = ("Cache", "Code Cache", "GPUCache")
# Leaks the cases would accept (none); test_no_reference_is_leaked also holds the client's exit
# status to the stand-in's verdict. mingw-w64's ComPtr::Attach adds a reference where the SDK's
# WRL does not: the layer adopts its objects without it, and this keeps it so.
TOLERATED_LEAKS = ()


class CrmSite(http.server.ThreadingHTTPServer):
    """The CRM on its configured address: a login page, a pop-up page, and "no update" for the
    update check. Records each request's path and user agent."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__((CRM_HOST, CRM_PORT), CrmHandler)
        self.requests = []
        self.lock = threading.Lock()


class CrmHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with self.server.lock:
            self.server.requests.append((self.path, self.headers.get("User-Agent", "")))
        if self.path.startswith("/updates/"):
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = f"<!doctype html><title>CRM</title><p>{self.path}</p>".encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


IGNORE_X_ERRORS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda *_: 0)


def send_wm_delete_window(display, window):
    """Asks an X window to close the way a window manager does (WM_DELETE_WINDOW)."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                    ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                    ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    x11 = ctypes.CDLL("libX11.so.6")
    # A window that went away meanwhile is no error here (Xlib's default handler ends the process).
    x11.XSetErrorHandler(IGNORE_X_ERRORS)
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(Event)]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        raise RuntimeError(f"cannot open display {display}")
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x11.XInternAtom(connection, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(connection, window, 0, 0, ctypes.byref(event))
    x11.XSync(connection, 0)
    x11.XCloseDisplay(connection)


def page_reply(line):
    """The reply object of a journal line "page receives "<text>" at "<source>"", or None."""
    prefix = "page receives "
    if not line.startswith(prefix):
        return None
    text, _ = json.JSONDecoder().raw_decode(line[len(prefix):])
    try:
        return json.loads(text)
    except (TypeError, json.JSONDecodeError):
        return None


def read_record(path):
    """A print-N.txt or document-N.txt: its key=value lines up to the first blank line."""
    values = {}
    for line in path.read_text(encoding="utf-8").split("\n\n", 1)[0].splitlines():
        key, _, value = line.partition("=")
        values[key] = value
    return values


class ClientRun:
    """One run of the installed client with a control folder of its own."""

    def __init__(self, case, scenario, strict=False, cups_server=None):
        self.case = case
        self.strict = strict
        if not strict:
            # The report alone tells of faults; the exit status stays the client's.
            scenario = ("fail_exit=0", *scenario)
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="merivane-standin-"))
        case.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        (self.folder / "scenario.txt").write_text("\n".join(scenario) + "\n", encoding="utf-8")
        (self.folder / "commands.txt").write_text("", encoding="utf-8")
        self.output = open(self.folder / "output.txt", "wb")
        case.addCleanup(self.output.close)
        run_env = dict(case.env, MERIVANE_FAKE_WEBVIEW2_DIR=str(self.folder),
                       # No printer system unless the case has one: the spooler's list is empty
                       # and nothing reaches one.
                       CUPS_SERVER=cups_server or str(self.folder / "no-cupsd.sock"))
        # Into a file, not a pipe: wine's services started by the client would hold a pipe open.
        self.process = subprocess.Popen(["wine", str(case.installed)], env=run_env,
                                        stdin=subprocess.DEVNULL, stdout=self.output,
                                        stderr=self.output)
        case.addCleanup(self.kill)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def file(self, name):
        return self.folder / name

    def lines(self):
        """The journal, each line without its time and thread."""
        path = self.file("journal.txt")
        if not path.exists():
            return []
        text = path.read_text(encoding="utf-8", errors="replace")
        # The last line may still be being written.
        return [line.split(" ", 2)[2] for line in text.split("\n")[:-1] if line.count(" ") >= 2]

    def journal_tail(self, count=40):
        return "\n".join(self.lines()[-count:])

    def wait_line(self, pattern, start=0, what=None, timeout=STEP):
        """The index of the first journal line at or after `start` that matches `pattern`."""
        expression = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            lines = self.lines()
            for index in range(start, len(lines)):
                if expression.search(lines[index]):
                    return index
            if self.process.poll() is not None:
                self.case.fail(f"the client ended ({self.process.returncode}) before "
                               f"{what or pattern}\n{self.journal_tail()}\n{self.client_output()}")
            if time.monotonic() >= deadline:
                self.case.fail(f"no {what or pattern} in the journal\n{self.journal_tail()}")
            time.sleep(0.1)

    def find(self, pattern, start=0, end=None):
        expression = re.compile(pattern)
        lines = self.lines()
        for index in range(start, len(lines) if end is None else end):
            if expression.search(lines[index]):
                return index
        return None

    def command(self, line):
        with open(self.file("commands.txt"), "a", encoding="utf-8") as commands:
            commands.write(line + "\n")

    def loaded(self, uri, start=0, webview=None):
        """Waits for a successful NavigationCompleted of `uri`; returns its journal index."""
        return self.wait_line(r'^raise NavigationCompleted ' + re.escape(json.dumps(uri)) +
                              r' id \d+ success', start, f"a completed load of {uri}")

    def ask_page(self, webview, call_id, command, args=None, start=0):
        """The page calls the client through a web message; returns the reply posted back."""
        message = json.dumps({"id": call_id, "command": command, "args": args},
                             separators=(",", ":"), ensure_ascii=False)
        self.command(f"@{webview} message {message}")
        deadline = time.monotonic() + STEP
        while time.monotonic() < deadline:
            for line in self.lines()[start:]:
                reply = page_reply(line)
                if isinstance(reply, dict) and reply.get("id") == call_id:
                    return reply["answer"]
            time.sleep(0.1)
        self.case.fail(f"no reply to {message}\n{self.journal_tail()}")

    def client_output(self):
        self.output.flush()
        return self.file("output.txt").read_bytes().decode("utf-8", "replace")[-3000:]

    def finish(self):
        """Closes the main window as a window manager would and checks how the client ended:
        status 0, no wrong-thread call, no leaked reference (but TOLERATED_LEAKS unless
        strict)."""
        deadline = time.monotonic() + STEP
        while self.process.poll() is None and time.monotonic() < deadline:
            for window in self.case.dialogs():
                send_wm_delete_window(self.case.env["DISPLAY"], int(window))
            try:
                self.process.wait(timeout=2)
            except subprocess.TimeoutExpired:
                pass
        if self.process.poll() is None:
            self.kill()
            self.case.fail(f"the client did not end when its window was closed\n{self.journal_tail()}")
        report = self.file("report.txt")
        self.case.assertTrue(report.exists(), f"no report.txt\n{self.journal_tail()}")
        lines = report.read_text(encoding="utf-8").splitlines()
        violations = [line for line in self.lines() if line.startswith("VIOLATION")]
        self.case.assertEqual(lines[0], "violations=0", "\n".join(violations))
        leaks = [line for line in lines[2:]
                 if self.strict or line.split()[1].split("#")[0] not in TOLERATED_LEAKS]
        self.case.assertEqual(leaks, [], "references still held when the client ended")
        self.case.assertEqual(self.process.returncode, 0, self.client_output())


class StandinClient(client.InstalledCopy):
    """The cases share one installed copy with the stand-in beside it."""

    @classmethod
    def setUpClass(cls):
        standin = pathlib.Path(env("MERIVANE_FAKE_WEBVIEW2"))
        env("MERIVANE_INSTALLER")
        cls.ports_lock = open(PORTS_LOCK, "a")
        fcntl.flock(cls.ports_lock, fcntl.LOCK_EX)
        try:
            super().setUpClass()
            try:
                cls.prepare(standin)
            except BaseException:
                cls.release()
                super().tearDownClass()
                raise
        except BaseException:
            cls.ports_lock.close()
            raise

    @classmethod
    def prepare(cls, standin):
        helper = cls()
        client.InstalledCopy.setUp(helper)
        cls.programs, cls.installed = helper.programs, helper.installed
        cls.data = helper.windows_path("LOCALAPPDATA") / IDENTIFIER
        cls.temp = helper.windows_path("TEMP")
        cls.servers = []
        if (cls.programs / "uninstall.exe").exists():
            subprocess.run(["wine", str(cls.programs / "uninstall.exe"), "/S"], env=cls.env,
                           timeout=DEADLINE, capture_output=True)
            helper.wait_until_gone(cls.programs)
        helper.run_installer(env("MERIVANE_INSTALLER"), "/S")
        shutil.copyfile(standin, cls.programs / "WebView2Loader.dll")

        # The bridge serves only connections whose owner process wine can name: the test's go
        # through a relay under wine, started before the client first asks.
        cls.relay = subprocess.Popen(["wine", env("MERIVANE_LOOPBACK_RELAY"), str(BRIDGE_PORT)],
                                     env=cls.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        cls.relay_port = int(cls.relay.stdout.readline().split()[-1])
        cls.crm = CrmSite()
        threading.Thread(target=cls.crm.serve_forever, daemon=True).start()
        cls.pdfs = subprocess.Popen([sys.executable, str(TESTS / "printing" / "http_server.py")],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        cls.pdf_port = int(cls.pdfs.stdout.readline().split()[-1])

    @classmethod
    def release(cls):
        if getattr(cls, "crm", None):
            cls.crm.shutdown()
            cls.crm.server_close()
        for helper in ("relay", "pdfs"):
            process = getattr(cls, helper, None)
            if process is not None:
                client.stop_helper(process)
        if getattr(cls, "programs", None) and (cls.programs / "uninstall.exe").exists():
            subprocess.run(["wine", str(cls.programs / "uninstall.exe"), "/S"], env=cls.env,
                           timeout=DEADLINE, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.release()
            super().tearDownClass()
        finally:
            cls.ports_lock.close()

    def setUp(self):
        with self.crm.lock:
            self.crm.requests.clear()

    def start(self, *scenario, strict=False, cups_server=None):
        return ClientRun(self, scenario, strict, cups_server)

    def start_with_printers(self, *scenario, trays_queue=None):
        """A run whose spooler lists the private cupsd's queues (wine's spooler hands its jobs
        to CUPS), and the queue `trays_queue` with two trays when named. Gives the run and the
        default queue's name."""
        script = TESTS / "support" / "cupsd.sh"
        folder = tempfile.mkdtemp(prefix="merivane-standin-cups-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        out = subprocess.run([str(script), "start", folder, str(os.getpid())], check=True,
                             capture_output=True, text=True).stdout
        self.addCleanup(subprocess.run, [str(script), "stop", folder], capture_output=True)
        if trays_queue:
            subprocess.run([str(script), "add-trays", folder, trays_queue], check=True,
                           capture_output=True)
        values = {}
        for line in out.splitlines():
            name, _, value = line.partition("=")
            values[name] = " ".join(shlex.split(value))
        return self.start(*scenario, cups_server=values["CUPS_SERVER"]), values["MERIVANE_CUPS_DEFAULT"]

    def read_message(self, conn, timeout=STEP):
        conn.sock.settimeout(timeout)
        head, payload = conn.read_frame()
        self.assertEqual(head[0], 0x81, "a whole text frame")
        return json.loads(payload)

    def bridge(self, run):
        """A connection to the client's bridge (through the relay), past its greeting."""
        deadline = time.monotonic() + STEP
        while True:
            conn = Connection(self.relay_port)
            try:
                conn.sock.sendall(upgrade_request(BRIDGE_PORT))
                answer = conn.read_until(b"\r\n\r\n")
                break
            except (OSError, EOFError):
                # The relay closes the connection while the bridge does not listen yet.
                conn.sock.close()
                if run.process.poll() is not None or time.monotonic() >= deadline:
                    self.fail(f"the bridge did not listen\n{run.client_output()}")
                time.sleep(0.2)
        self.addCleanup(conn.sock.close)
        self.assertTrue(answer.startswith(b"HTTP/1.1 101 "), answer)
        head, greeting = conn.read_frame()
        self.assertIn(b'"type":"printerList"', greeting)
        return conn

    def ask_bridge(self, conn, request, timeout=45):
        conn.sock.settimeout(timeout)
        conn.send_frame(0x1, json.dumps(request, ensure_ascii=False).encode())
        head, payload = conn.read_frame()
        self.assertEqual(head[0], 0x81, "a whole text frame")
        return json.loads(payload)

    def pdf_url(self, label):
        return f"http://127.0.0.1:{self.pdf_port}/pdf/{label}?pages=1"

    def prints(self, run):
        return sorted(run.folder.glob("print-*.txt"))

    # ---- the window ----

    def test_start_up_customises_the_webview_before_the_first_navigation(self):
        run = self.start()
        run.loaded(CRM_PAGE)
        lines = run.lines()
        navigate = run.find(r'^ICoreWebView2#\d+\.Navigate\(')
        self.assertIsNotNone(navigate)
        self.assertEqual(lines[navigate].split(".Navigate(", 1)[1], json.dumps(CRM_PAGE) + ")",
                         "the first navigation goes to the CRM")
        tag = f" taviro/{env('MERIVANE_VERSION')}"
        user_agent = run.find(r'^ICoreWebView2Settings#\d+\.put_UserAgent\(".*' + re.escape(tag) + r'"\)$')
        self.assertIsNotNone(user_agent, "the user agent is tagged")
        for what, pattern in [("the user agent", r'\.put_UserAgent\('),
                              ("the context-menu handler", r'^ICoreWebView2#\d+\.add_ContextMenuRequested\('),
                              ("the new-window handler", r'^ICoreWebView2#\d+\.add_NewWindowRequested\('),
                              ("the key handler", r'^ICoreWebView2Controller#\d+\.add_AcceleratorKeyPressed\('),
                              ("the page script", r'\.AddScriptToExecuteOnDocumentCreated\('),
                              ("the page-message handler", r'^ICoreWebView2#\d+\.add_WebMessageReceived\('),
                              ("the own origin's filter", r'\.AddWebResourceRequestedFilter\("merivane://\*"')]:
            with self.subTest(what):
                found = run.find(pattern)
                self.assertIsNotNone(found, what)
                self.assertLess(found, navigate, f"{what} comes before the first navigation")
        self.assertIsNotNone(run.find(r'^options: scheme "merivane" secure 1 authority 1'),
                             "the own scheme is registered with the environment")

        with self.subTest("the request carries the tagged user agent"):
            fetched = run.find(r'^fetch ' + re.escape(json.dumps(CRM_PAGE)) + ' user-agent ')
            self.assertIsNotNone(fetched)
            self.assertIn(tag + '" -> 200 ', lines[fetched])
            with self.crm.lock:
                agents = [agent for path, agent in self.crm.requests if path == "/login/"]
            self.assertTrue(agents and agents[0].endswith(tag), agents)
            document = read_record(run.file("document-1.txt"))
            self.assertEqual((document["uri"], document["kind"]), (CRM_PAGE, "html"))

        with self.subTest("the key handler takes Ctrl+P"):
            start = len(run.lines())
            run.command("key ctrl+P")
            run.wait_line(r'^key ctrl\+P: handled by the app$', start)
        run.finish()

    def test_no_reference_is_leaked(self):
        # The stand-in ends the client with 86 when a reference is still held at the end.
        run = self.start(strict=True)
        start = run.loaded(CRM_PAGE)
        self.assertEqual(run.ask_page(1, 1, "get_printers", start=start)["ok"], True)
        run.finish()

    def test_page_commands_round_trip_through_web_messages(self):
        run = self.start()
        start = run.loaded(CRM_PAGE)
        with self.subTest("an application command"):
            answer = run.ask_page(1, 1, "get_printers", start=start)
            self.assertEqual(answer, {"ok": True, "value": []}, "no printer system: no printers")
        with self.subTest("an unknown command"):
            answer = run.ask_page(1, 2, "no_such_command", start=start)
            self.assertEqual(answer, {"ok": False, "error": "command no_such_command not found"})
        with self.subTest("the update functions from the CRM page"):
            answer = run.ask_page(1, 3, "updater:check", start=start)
            self.assertEqual(answer, {"ok": False, "error": "updater:check not allowed on this page"})
            with self.crm.lock:
                self.assertFalse([p for p, _ in self.crm.requests if p.startswith("/updates/")])
        with self.subTest("the update functions from the own origin"):
            mark = len(run.lines())
            run.command(f"@1 navigate {OWN_PAGE}")
            start = run.loaded(OWN_PAGE, mark)
            self.assertIsNotNone(run.find(r'^resource "merivane://localhost/" answered 200 ', mark),
                                 "the own origin's page comes from the client")
            answer = run.ask_page(1, 4, "updater:check", start=start)
            self.assertEqual(answer, {"ok": True, "value": None}, "no update offered")
            with self.crm.lock:
                checks = [p for p, _ in self.crm.requests if p.startswith("/updates/")]
            self.assertEqual(checks, [f"/updates/windows/x86_64/{env('MERIVANE_VERSION')}"])
        run.finish()

    def test_a_crashed_page_is_reloaded(self):
        run = self.start()
        run.loaded(CRM_PAGE)
        mark = len(run.lines())
        run.command("process_failed RENDER_PROCESS_EXITED")
        crashed = run.wait_line(r'^raise ProcessFailed RENDER_PROCESS_EXITED to 1 handlers', mark)
        reloaded = run.loaded(CRM_PAGE, crashed)
        again = run.find(r'^ICoreWebView2#\d+\.(Navigate|Reload)\(', crashed, reloaded)
        self.assertIsNotNone(again, "the client loads the page again")
        self.assertEqual(run.ask_page(1, 1, "no_such_command", start=reloaded)["ok"], False,
                         "the reloaded page talks to the client")
        run.finish()

    def test_a_browser_process_exit_gives_the_window_a_new_webview(self):
        run = self.start()
        run.loaded(CRM_PAGE)
        mark = len(run.lines())
        run.command("process_failed BROWSER_PROCESS_EXITED")
        exited = run.wait_line(r'^raise ProcessFailed BROWSER_PROCESS_EXITED', mark)
        run.wait_line(r'^environment #\d+ created', exited, "a new environment")
        run.wait_line(r'\(webview 2\) created', exited, "a new webview")
        loaded = run.loaded(CRM_PAGE, exited)
        self.assertIsNotNone(run.find(r'^ICoreWebView2Controller#\d+\.Close\(\)', exited, loaded),
                             "the dead webview's controller is closed")
        tag = f" taviro/{env('MERIVANE_VERSION')}"
        self.assertIsNotNone(run.find(r'put_UserAgent\(".*' + re.escape(tag), exited, loaded),
                             "the new webview is customised too")
        answer = run.ask_page(2, 1, "no_such_command", start=loaded)
        self.assertEqual(answer["ok"], False, "the new webview talks to the client")
        run.finish()

    def test_an_unreachable_crm_shows_the_local_page_and_retries(self):
        run = self.start(f"nav http://{CRM_HOST}:{CRM_PORT}/ CANNOT_CONNECT")
        failed = run.wait_line(r'^raise NavigationCompleted ' + re.escape(json.dumps(CRM_PAGE)) +
                               r' id \d+ failed CANNOT_CONNECT', 0, "the failed load")
        shown = run.wait_line(r'^ICoreWebView2#\d+\.NavigateToString\(', failed, "the local page")
        run.loaded("about:blank", shown)
        retried = run.wait_line(r'^ICoreWebView2#\d+\.Navigate\(' + re.escape(json.dumps(CRM_PAGE)),
                                shown, "a retry", timeout=STEP)
        # The local page names the address it waits for; it is what the webview shows between tries.
        page = run.wait_line(r'^ICoreWebView2#\d+\.NavigateToString\(', retried, "the local page again")
        run.loaded("about:blank", page)
        document = run.file("document-1.txt").read_text(encoding="utf-8")
        self.assertTrue(document.startswith("uri=about:blank\nkind=html\n"), document[:200])
        self.assertIn(CRM_PAGE, document.split("\n\n", 1)[1])

        # The CRM is back: the next try (F5 asks at once) shows it.
        mark = len(run.lines())
        run.command(f"nav {CRM_PAGE} connect")
        run.command("key F5")
        run.loaded(CRM_PAGE, mark)
        run.finish()

    def test_a_popup_closes_itself(self):
        run = self.start()
        run.loaded(CRM_PAGE)
        mark = len(run.lines())
        run.command(f"new_window {POPUP_PAGE}")
        run.wait_line(r'^new window: handled by the app, nothing opened$', mark)
        run.wait_line(r'\(webview 2\) created', mark, "the pop-up's webview")
        run.loaded(POPUP_PAGE, mark)
        self.assertEqual(len(self.dialogs()), 2, "the main window and the pop-up")
        mark = len(run.lines())
        run.command("@2 close")
        run.wait_line(r'^raise WindowCloseRequested to 1 handlers', mark)
        run.wait_line(r'^ICoreWebView2Controller#\d+\.Close\(\)', mark, "the pop-up's webview closed")
        self.wait_until(lambda: len(self.dialogs()) == 1, "the pop-up window is still there")
        self.assertIsNone(run.process.poll(), "the client goes on with its main window")
        run.finish()

    def test_context_menu_items_go_by_their_names(self):
        run = self.start()
        run.loaded(CRM_PAGE)
        run.command("context_menu zh-TW")
        run.wait_line(r'^context menu #1 shown')
        items = dict(line.split("\t", 1) for line in
                     run.file("menu-1.txt").read_text(encoding="utf-8").splitlines())
        self.assertNotIn("saveAs", items)
        self.assertNotIn("print", items)
        labels = "".join(items.values())
        self.assertNotIn("另存新檔", labels)
        self.assertNotIn("列印", labels)
        for kept in ("back", "reload", "copy", "paste", "selectAll"):
            self.assertIn(kept, items, "only the saving and printing items go")
        run.finish()

    # ---- printing and the caches through the bridge ----

    def print_through_bridge(self, run, data):
        run.loaded(CRM_PAGE)
        conn = self.bridge(run)
        return self.ask_bridge(conn, {"type": "printPdf", "data": data})

    def test_print_maps_the_options(self):
        run = self.start("pdf_delay_ms=0", "printers=Office Laser,Other")
        reply = self.print_through_bridge(run, {
            "pdfUrl": self.pdf_url("options"), "printerName": " Office Laser ",
            "printerOptions": {"orientation": "landscape", "copies": 2, "grayscale": True,
                               "paperSize": "210x148mm"}})
        self.assertEqual(reply["type"], "printSuccess", reply)
        printed = self.prints(run)
        self.assertEqual(len(printed), 1, "one print")
        record = read_record(printed[0])
        expected = {"webview": "2", "kind": "pdf", "blank": "0", "printer": "Office Laser",
                    "orientation": "1", "copies": "2", "color_mode": "2", "media_size": "1",
                    "page_width": "8.26772", "page_height": "5.82677", "backgrounds": "1",
                    "result": "SUCCEEDED"}
        self.assertEqual({k: record.get(k) for k in expected}, expected)
        self.assertTrue(record["document"].startswith("file:///"), record["document"])
        self.assertTrue(record["document"].endswith("/taviroprint/jobtemp.pdf"), record["document"])
        self.assertIsNotNone(run.find(r'^ICoreWebView2Environment#\d+\.CreatePrintSettings\('))
        # The main window is still open: a closed controller is the print window's.
        # The window closes after the reply has gone to the page, so its close is waited for.
        run.wait_line(r'^ICoreWebView2Controller#\d+\.Close\(\)', 0,
                      "the print window's close after the print")
        # The print window's webview keeps the runtime's defaults: only the main window's
        # webview is tagged and gets the application's handlers.
        lines = run.lines()
        for what, pattern in [("the user agent", r'\.put_UserAgent\('),
                              ("the context-menu handler", r'\.add_ContextMenuRequested\('),
                              ("the new-window handler", r'\.add_NewWindowRequested\('),
                              ("the key handler", r'\.add_AcceleratorKeyPressed\(')]:
            with self.subTest(what):
                self.assertEqual(sum(1 for line in lines if re.search(pattern, line)), 1,
                                 f"{what}: the main window's only")
        run.finish()

    def test_print_download_carries_the_webviews_cookies(self):
        # The store's cookies: the session of the PDF host, one of a deeper folder, a Secure
        # one, an expired one, and one of another host behind a redirect.
        run = self.start("pdf_delay_ms=0", "cookie sid one 127.0.0.1 /",
                         "cookie deep x 127.0.0.1 /cookie-pdf/", "cookie sec s 127.0.0.1 / secure",
                         "cookie old o 127.0.0.1 / expires=1", "cookie other two localhost /")
        here = f"http://127.0.0.1:{self.pdf_port}"
        there = f"http://localhost:{self.pdf_port}/cookie-pdf"
        cases = [(here + "/cookie-pdf", [here + "/cookie-pdf"], "cookie[sid=one]"),
                 (here + "/redirect?to=" + there, [here + "/redirect?to=" + there, there],
                  "cookie[other=two]")]
        run.loaded(CRM_PAGE)
        conn = self.bridge(run)
        for url, asked, shown in cases:
            start = len(run.lines())
            reply = self.ask_bridge(conn, {"type": "printPdf", "data": {"pdfUrl": url}})
            self.assertEqual(reply["type"], "printSuccess", reply)
            # Every request of the chain asked the webview's store for its own address.
            calls = [json.loads(m.group(1)) for line in run.lines()[start:]
                     if (m := re.match(r'^ICoreWebView2CookieManager#\d+\.GetCookies\((".*")\)$', line))]
            self.assertEqual(calls, asked)
            document = read_record(self.prints(run)[-1])["document"]
            windows_path = urllib.parse.unquote(document.removeprefix("file:///"))
            unix_path = subprocess.run(["winepath", "-u", windows_path], env=self.env,
                                       capture_output=True, text=True).stdout.strip()
            self.assertIn(shown.encode(), pathlib.Path(unix_path).read_bytes())
        run.finish()

    def test_print_waits_for_the_document(self):
        # The PDF takes longer to load than the settle time; it renders 500 ms after it loaded.
        run = self.start("pdf_delay_ms=500", "nav file: success 2500")
        reply = self.print_through_bridge(run, {"pdfUrl": self.pdf_url("slow")})
        self.assertEqual(reply["type"], "printSuccess", reply)
        record = read_record(self.prints(run)[0])
        self.assertTrue(record["document"].endswith("/taviroprint/jobtemp.pdf"), record)
        self.assertEqual((record["kind"], record["blank"], record["navigation_in_progress"]),
                         ("pdf", "0", "0"), record)
        run.finish()

    def test_a_document_that_fails_to_load_is_not_printed(self):
        run = self.start("nav file: UNEXPECTED_ERROR")
        reply = self.print_through_bridge(run, {"pdfUrl": self.pdf_url("failing")})
        self.assertEqual(reply["type"], "printError", reply)
        self.assertTrue(reply["data"].startswith("WebView2 错误"), reply)
        self.assertEqual(self.prints(run), [], "nothing printed")
        run.finish()

    def test_print_folders_with_chinese_names(self):
        self.addCleanup(shutil.rmtree, self.temp / "打印文件", ignore_errors=True)
        run = self.start("pdf_delay_ms=0")
        reply = self.print_through_bridge(run, {"pdfUrl": self.pdf_url("utf8"),
                                                "printerDirectory": "打印文件", "printerTemp": "任务"})
        self.assertEqual(reply["type"], "printSuccess", reply)
        self.assertTrue((self.temp / "打印文件" / "任务temp.pdf").is_file())
        record = read_record(self.prints(run)[0])
        self.assertEqual(record["kind"], "pdf", record)
        self.assertTrue(record["document"].endswith(
            "/%E6%89%93%E5%8D%B0%E6%96%87%E4%BB%B6/%E4%BB%BB%E5%8A%A1temp.pdf"), record)
        run.finish()

    def test_a_tray_is_set_for_its_print_only(self):
        # The runtime prints with the user's own settings of the printer: the client sets the
        # tray asked for in them for the time of the print. A print without a tray that comes
        # meanwhile waits, and starts from the user's own tray.
        trays_queue = "merivane_standin_trays"
        run, _ = self.start_with_printers("pdf_delay_ms=0", "print_delay_ms=1500",
                                          trays_queue=trays_queue)
        run.loaded(CRM_PAGE)
        first = self.bridge(run)
        second = self.bridge(run)
        caps = self.ask_bridge(first, {"type": "getPrinterCapabilities", "printer": trays_queue})
        self.assertEqual(caps["type"], "getPrinterCapabilities", caps)
        trays = {t["displayName"]: t["name"] for t in caps["data"]["trays"]}
        self.assertIn("Lower Tray", trays)
        # The user's own tray, which a print without one starts from.
        reply = self.ask_bridge(first, {"type": "printPdf", "data": {
            "pdfUrl": self.pdf_url("before"), "printerName": trays_queue}})
        self.assertEqual(reply["type"], "printSuccess", reply)
        own = read_record(self.prints(run)[0])["default_source"]
        self.assertNotIn(own, ("", trays["Lower Tray"]))
        first.send_frame(0x1, json.dumps({"type": "printPdf", "data": {
            "pdfUrl": self.pdf_url("lower"), "printerName": trays_queue,
            "printerOptions": {"tray": "Lower Tray"}}}).encode())
        time.sleep(0.5)
        reply = self.ask_bridge(second, {"type": "printPdf", "data": {
            "pdfUrl": self.pdf_url("own"), "printerName": trays_queue}})
        self.assertEqual(reply["type"], "printSuccess", reply)
        self.assertEqual(self.read_message(first)["type"], "printSuccess")
        printed = [read_record(path) for path in self.prints(run)]
        self.assertEqual([(p["printer"], p["default_source"]) for p in printed],
                         [(trays_queue, own), (trays_queue, trays["Lower Tray"]),
                          (trays_queue, own)])
        # A tray the printer does not have is refused before anything prints.
        reply = self.ask_bridge(first, {"type": "printPdf", "data": {
            "pdfUrl": self.pdf_url("none"), "printerName": trays_queue,
            "printerOptions": {"tray": "Side Tray"}}})
        self.assertEqual(reply["type"], "printError", reply)
        self.assertIn("Side Tray", reply["data"])
        self.assertEqual(len(self.prints(run)), 3)
        run.finish()

    def test_a_fill_prints_a_copy_on_the_paper(self):
        # The runtime has no "scale to the paper": the print window is given a copy of the
        # document whose pages are the paper's size, printed at their own scale on that paper.
        run, queue = self.start_with_printers("pdf_delay_ms=0")
        run.loaded(CRM_PAGE)
        conn = self.bridge(run)
        reply = self.ask_bridge(conn, {"type": "printPdf", "data": {
            "pdfUrl": self.pdf_url("fill"), "printerName": queue,
            "printerOptions": {"paperSize": "A5", "fit": "fill"}}})
        self.assertEqual(reply["type"], "printSuccess", reply)
        record = read_record(self.prints(run)[0])
        expected = {"kind": "pdf", "blank": "0", "printer": queue, "scale": "1",
                    "media_size": "1", "page_width": "5.82677", "page_height": "8.26772",
                    "result": "SUCCEEDED"}
        self.assertEqual({k: record.get(k) for k in expected}, expected)
        self.assertRegex(record["document"], r"/taviroprint/jobtemp-fill-[^/]+\.pdf$")
        self.assertIsNotNone(run.find(r'^spooler job \d+ "jobtemp-fill-[^"]+\.pdf" on "' + queue),
                             run.journal_tail())
        run.finish()

    # ---- followed prints: wine's spooler keeps a job from StartDocPrinterW to EndDocPrinter and
    # hands it to CUPS then; it cannot list jobs (EnumJobsW), leaves every status bit and the
    # submission time unset, and ignores a delete (SetJobW answers TRUE, the job goes on). ----

    def test_a_tracked_print_is_followed_to_its_end(self):
        # The print spools for 800 ms and reports once the document is spooled whole; the job
        # has left wine's queue (for CUPS) by then, as a fast printer takes it.
        run, queue = self.start_with_printers("pdf_delay_ms=0", "print_delay_ms=800")
        run.loaded(CRM_PAGE)
        conn = self.bridge(run)
        reply = self.ask_bridge(conn, {"type": "printPdf", "data": {
            "pdfUrl": self.pdf_url("tracked"), "printerName": queue, "track": True,
            "requestId": "r-1"}})
        self.assertEqual(reply["type"], "printSuccess", reply)
        spooled = run.find(r'^spooler job \d+ "jobtemp\.pdf" on "' + queue + '"')
        self.assertIsNotNone(spooled, run.journal_tail())
        job_id = int(run.lines()[spooled].split()[2])
        self.assertEqual(self.read_message(conn), {"type": "printJobStatus", "data": {
            "jobId": job_id, "printer": queue, "reason": "", "requestId": "r-1",
            "state": "completed"}})
        # An untracked print of the same document after it takes the next job, and says nothing.
        reply = self.ask_bridge(conn, {"type": "printPdf", "data": {
            "pdfUrl": self.pdf_url("untracked"), "printerName": queue}})
        self.assertEqual(reply["type"], "printSuccess", reply)
        self.assertIsNotNone(run.find(r'^spooler job ' + str(job_id + 1) + ' '), run.journal_tail())
        reply = self.ask_bridge(conn, {"type": "cancelPrintJob", "data": {"jobId": job_id}})
        self.assertEqual(reply["type"], "error", "the ended job is no longer followed")
        run.finish()

    def test_a_tracked_print_is_canceled_while_it_waits(self):
        # A printer slow to take the job: it stays in the queue for 8 s after the print reports.
        run, queue = self.start_with_printers("pdf_delay_ms=0", "spool_hold_ms=8000")
        run.loaded(CRM_PAGE)
        conn = self.bridge(run)
        reply = self.ask_bridge(conn, {"type": "printPdf", "data": {
            "pdfUrl": self.pdf_url("canceled"), "track": True}})
        self.assertEqual(reply["type"], "printSuccess", reply)
        queued = self.read_message(conn)
        self.assertEqual((queued["type"], queued["data"]["state"], queued["data"]["printer"]),
                         ("printJobStatus", "queued", queue), queued)
        job_id = queued["data"]["jobId"]
        self.assertIsNotNone(run.find(r'^spooler job ' + str(job_id) + ' "jobtemp\.pdf"'),
                             run.journal_tail())
        conn.send_frame(0x1, json.dumps({"type": "cancelPrintJob",
                                         "data": {"jobId": job_id}}).encode())
        self.assertEqual(self.read_message(conn), {"type": "printJobStatus", "data": {
            "jobId": job_id, "printer": queue, "reason": "", "state": "canceled"}})
        # Nothing more comes for it, not even when wine's job ends on its own.
        run.wait_line(r'^spooler job ' + str(job_id) + ' ended', 0, "the job's end", 15)
        conn.sock.settimeout(1)
        with self.assertRaises(OSError):
            conn.read_frame()
        run.finish()

    def test_clear_cache_empties_the_webview_caches(self):
        run = self.start()
        run.loaded(CRM_PAGE)
        profile = self.data / "EBWebView" / "Default"
        for name in WEBVIEW_CACHES:
            self.assertTrue(any((profile / name).rglob("*")), f"the stand-in laid out {name}")
        kept = [profile / "Preferences", profile / "Cookies", self.data / "EBWebView" / "Local State"]
        sentinel = self.data / "sentinel.txt"
        sentinel.write_text("kept", encoding="utf-8")
        self.addCleanup(sentinel.unlink, missing_ok=True)
        conn = self.bridge(run)
        self.assertEqual(self.ask_bridge(conn, {"type": "clearCache"}), {"type": "clearCacheSuccess"})
        for name in WEBVIEW_CACHES:
            with self.subTest(name):
                self.assertTrue((profile / name).is_dir(), "the folder itself stays")
                self.assertEqual(list((profile / name).iterdir()), [], "its contents go")
        for path in kept + [sentinel]:
            self.assertTrue(path.is_file(), f"{path} is kept")
        run.finish()


if __name__ == "__main__":
    unittest.main()
