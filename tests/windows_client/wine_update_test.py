#!/usr/bin/env python3
"""The whole update run of the Windows build under wine, from the page's request to the new
version installed and started again.

The Windows bridge (tests/bridge_parity/bridge_host.cpp, built as win_bridge_host) runs the real
update flow: it checks the loopback update server (tests/updater/update_server.py), downloads
the next version's NSIS installer, verifies its minisign signature, asks with the native message
box (answered here with xdotool), starts the installer with the update switches and ends. The
installer replaces the installed copy and starts the client again, which shows its "runtime
missing" message box under wine.

Environment (set by CMake and scripts/test-windows.sh): WINEPREFIX, MERIVANE_CLIENT_EXE,
MERIVANE_INSTALLER, MERIVANE_INSTALLER_NEXT, MERIVANE_VERSION, MERIVANE_NEXT_VERSION,
MERIVANE_BRIDGE_HOST.
"""

import base64
import filecmp
import json
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
TESTS = HERE.parent
sys.path.insert(0, str(TESTS / "bridge_parity"))
from compare_bridges import Connection, upgrade_request  # noqa: E402
import wine_client_test as client  # noqa: E402
from wine_client_test import DEADLINE, env  # noqa: E402

UPDATE_DIALOG = "^应用程序更新$"
# The client's arguments, which the installer hands to the client it starts again.
CLIENT_ARGUMENTS = ["--after-update", "two words"]


def sign(path, key):
    """The release answer's "signature": the base64 of a minisign signature file."""
    sig = f"{path}.{key}.minisig"
    subprocess.run(["minisign", "-S", "-s", str(TESTS / "keys" / key), "-m", str(path), "-x", sig,
                    "-t", "timestamp:1700000000\tfile:Merivane_x64-setup.exe"],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return base64.b64encode(pathlib.Path(sig).read_bytes()).decode()


def status(data, message):
    """An "updaterStatus" message as the bridge writes it."""
    return json.dumps({"data": data, "message": message, "type": "updaterStatus"},
                      ensure_ascii=False, separators=(",", ":")).encode()


class UpdateFlow(client.InstalledCopy):
    def setUp(self):
        super().setUp()
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="merivane-wine-update-"))
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.current = env("MERIVANE_VERSION")
        self.next = env("MERIVANE_NEXT_VERSION")
        package = self.scratch / "Merivane_x64-setup.exe"
        shutil.copy(env("MERIVANE_INSTALLER_NEXT"), package)
        self.signatures = {key: sign(package, key) for key in ("test.key", "other.key")}

        self.server = subprocess.Popen(
            [sys.executable, str(TESTS / "updater" / "update_server.py"), "--root", str(self.scratch)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, self.server)
        self.port = int(self.server.stdout.readline().split()[-1])
        self.check_path = f"/updates/windows/x86_64/{self.current}"

    def stop(self, proc):
        client.stop_helper(proc)

    def offer(self, key):
        """The release answer: the next version, its installer signed with `key`."""
        answer = {"version": self.next, "notes": "打印更快", "pub_date": "2026-12-01T10:00:00Z",
                  "platforms": {"windows-x86_64": {
                      "url": f"http://127.0.0.1:{self.port}/download/Merivane_x64-setup.exe",
                      "signature": self.signatures[key]}}}
        routes = {self.check_path: {"status": 200, "body": json.dumps(answer),
                                    "headers": {"Content-Type": "application/json"}},
                  "/download/Merivane_x64-setup.exe": {"status": 200, "file": "Merivane_x64-setup.exe"}}
        (self.scratch / "routes.json").write_text(json.dumps(routes), encoding="utf-8")

    def requests(self):
        log = self.scratch / "requests.jsonl"
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text(encoding="utf-8").splitlines()]

    def start_bridge(self, output):
        """The Windows bridge with the update endpoint on the loopback server; returns it and
        its port. Its streams go to a file: the installer and the client it starts inherit them."""
        endpoint = f"http://127.0.0.1:{self.port}/updates/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}"
        # Wine's process trace records the command lines of the installer and the new client.
        host_env = dict(self.env, MERIVANE_TEST_UPDATE_ENDPOINT=endpoint, WINEDEBUG="-all,trace+process",
                        CUPS_SERVER=str(self.scratch / "no-cupsd.sock"),
                        # Wine names no owner for this test's (Linux) connection.
                        MERIVANE_BRIDGE_ANY_ACCOUNT="1")
        bridge = subprocess.Popen(["wine", env("MERIVANE_BRIDGE_HOST"), *CLIENT_ARGUMENTS], env=host_env,
                                  stdin=subprocess.PIPE, stdout=output, stderr=output)
        self.addCleanup(self.stop, bridge)
        deadline = time.monotonic() + DEADLINE
        while True:
            for line in pathlib.Path(output.name).read_bytes().splitlines():
                words = line.split()
                if len(words) == 2 and words[0] == b"listening":
                    return bridge, int(words[1])
            self.assertIsNone(bridge.poll(), "the bridge ended before it listened")
            self.assertLess(time.monotonic(), deadline, "the bridge did not listen")
            time.sleep(0.3)

    def next_status(self, conn):
        """The payload of the next text frame; the greeting and other replies are skipped."""
        while True:
            head, payload = conn.read_frame()
            self.assertEqual(head[0], 0x81, "a whole text frame")
            if b'"type":"updaterStatus"' in payload:
                return payload

    def left_packages(self):
        return set(self.windows_path("TEMP").glob(f"merivane-{self.next}-*"))

    def test_a_signed_update_is_installed_and_the_new_client_starts(self):
        if (self.programs / "uninstall.exe").exists():
            subprocess.run(["wine", str(self.programs / "uninstall.exe"), "/S"], env=self.env,
                           timeout=DEADLINE)
            self.wait_until_gone(self.programs)
        self.run_installer(env("MERIVANE_INSTALLER"), "/S")
        self.addCleanup(subprocess.run, ["wine", str(self.programs / "uninstall.exe"), "/S"],
                        env=self.env, timeout=DEADLINE, capture_output=True)
        self.assertEqual(self.registry_value("DisplayVersion"), self.current)
        # A marker in place of the installed client shows that the update replaced it.
        self.installed.write_bytes(b"the copy before the update")
        packages_before = self.left_packages()

        output = tempfile.NamedTemporaryFile(dir=self.scratch, prefix="bridge-", delete=False)
        self.addCleanup(output.close)
        bridge, port = self.start_bridge(output)
        conn = Connection(port)
        self.addCleanup(conn.sock.close)
        conn.sock.sendall(upgrade_request(port))
        self.assertTrue(conn.read_until(b"\r\n\r\n").startswith(b"HTTP/1.1 101 "))
        ask = json.dumps({"type": "autoUpdater"}).encode()
        checking = status("checking", "正在检查更新…")
        available = status("available", "发现新版本 v" + self.next)

        with self.subTest("a package signed with another key"):
            self.offer("other.key")
            conn.send_frame(0x1, ask)
            self.assertEqual(self.next_status(conn), checking)
            self.assertEqual(self.next_status(conn), available)
            refused = json.loads(self.next_status(conn))
            self.assertEqual(refused["data"], "error")
            self.assertTrue(refused["message"].startswith("下载更新失败: "), refused["message"])
            self.assertEqual(self.dialogs(UPDATE_DIALOG), [], "no question for a refused package")
            self.assertEqual(self.left_packages(), packages_before, "the refused package was written")
            self.assertEqual(self.registry_value("DisplayVersion"), self.current)
            self.assertIsNone(bridge.poll(), "the bridge goes on after a refused package")

        with self.subTest("a package signed with the configured key"):
            self.offer("test.key")
            conn.send_frame(0x1, ask)
            self.assertEqual(self.next_status(conn), checking)
            self.assertEqual(self.next_status(conn), available)
            self.assertEqual(self.next_status(conn), status("downloaded", "更新包已下载完成"))
            self.answer_dialog(UPDATE_DIALOG, "y", "the update question")
            self.assertEqual(self.next_status(conn), status("installing", "正在安装更新…"))
            try:
                bridge.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self.fail("the bridge did not end after starting the installer")
            self.assertEqual(bridge.returncode, 0)

            # The installer works on after the bridge has ended; the new client's message box
            # shows that it has finished and started the client again.
            self.answer_dialog()
            self.assertEqual(self.registry_value("DisplayVersion"), self.next)
            self.assertTrue(filecmp.cmp(self.installed, env("MERIVANE_CLIENT_EXE"), shallow=False))

            trace = pathlib.Path(output.name).read_text("utf-8", "replace")
            started = [line for line in trace.splitlines() if "CreateProcessInternalW" in line]
            installer = [line for line in started if f"merivane-{self.next}-" in line]
            self.assertEqual(len(installer), 1, "\n".join(started))
            self.assertIn(r'.exe\" /P /UPDATE /R /ARGS --after-update \"two words\""', installer[0])
            client = [line for line in started if r"Programs\\Merivane\\merivane.exe" in line]
            self.assertEqual(len(client), 1, "\n".join(started))
            self.assertIn(r'merivane.exe\" --after-update \"two words\""', client[0])

        paths = [(r["path"], r["accept"]) for r in self.requests()]
        download = ("/download/Merivane_x64-setup.exe", "application/octet-stream")
        # A signature naming another key is refused before its package is fetched.
        check = (self.check_path, "application/json")
        self.assertEqual(paths, [check, check, download])


if __name__ == "__main__":
    unittest.main()
