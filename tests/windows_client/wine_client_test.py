#!/usr/bin/env python3
"""The Windows client and its installer under wine, on a private Xvfb display.

Wine has no WebView2 runtime, so the client always ends in its "runtime missing" message box:
the tests find that dialog with xdotool, answer it and read the exit status. The installer
tests install into the wine prefix, update over that copy with the update facility's switches
and uninstall again.

Environment (set by CMake and scripts/test-windows.sh): WINEPREFIX, MERIVANE_CLIENT_EXE,
MERIVANE_INSTALLER, MERIVANE_INSTALLER_NEXT, MERIVANE_VERSION, MERIVANE_NEXT_VERSION.
"""

import filecmp
import json
import os
import pathlib
import subprocess
import tempfile
import time
import sys
import unittest

RUNTIME_MISSING_STATUS = 102
RUNTIME_MISSING_LINE = "[taviro] 未找到 Microsoft Edge WebView2 运行时，Merivane 无法启动。 请从 "
DIALOG_TITLE = "^Merivane$"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.taviro.lomeka"
with open(pathlib.Path(__file__).resolve().parents[2] / "merivane.json", encoding="utf-8") as _f:
    CONFIG = json.load(_f)
# Wine starts slowly the first time a prefix is used; nothing below waits that long when it works.
DEADLINE = 90


def env(name):
    value = os.environ.get(name)
    if not value:
        raise unittest.SkipTest(f"{name} is not set; run through scripts/test-windows.sh")
    return value


# The wine server helpers are the runner's (tests/win32/run_under_wine.py).
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "win32"))
from run_under_wine import end_wine_server, start_shared_server  # noqa: E402


def stop_helper(process):
    """Ends a helper process that runs until its standard input closes."""
    if process.stdin:
        process.stdin.close()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class WineDesktop(unittest.TestCase):
    """A private X display and the wine prefix of the test run."""

    @classmethod
    def setUpClass(cls):
        env("WINEPREFIX")
        read_end, write_end = os.pipe()
        cls.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            display = pipe.readline().strip()
        if not display:
            cls.xvfb.kill()
            raise RuntimeError("Xvfb did not start")
        cls.env = dict(os.environ, DISPLAY=":" + display, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        # The wine desktop belongs to the display of the program that started it: the server
        # scripts/test-windows.sh keeps for the run holds one without a display, on which no
        # window of these tests could show. These tests get a server of their own.
        end_wine_server(cls.env)

    @classmethod
    def tearDownClass(cls):
        # Wine's server outlives its last process by a few seconds; it must not keep this
        # display for the next test. A server started to persist (scripts/test-windows.sh
        # starts one) never ends by itself, so it is not waited for long.
        try:
            subprocess.run(["wineserver", "-w"], env=cls.env, timeout=15)
        except subprocess.TimeoutExpired:
            subprocess.run(["wineserver", "-k"], env=cls.env)
        cls.xvfb.terminate()
        cls.xvfb.wait()
        start_shared_server(os.environ)

    def wine(self, *args, **kwargs):
        return subprocess.Popen(["wine", *args], env=kwargs.pop("env", self.env), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, **kwargs)

    def dialogs(self, title=DIALOG_TITLE):
        """The windows whose title matches the pattern `title`."""
        found = subprocess.run(["xdotool", "search", "--name", title], env=self.env,
                               capture_output=True, text=True)
        return found.stdout.split()

    def window_names(self):
        found = subprocess.run(["xdotool", "search", "--name", "."], env=self.env, capture_output=True, text=True)
        names = (subprocess.run(["xdotool", "getwindowname", w], env=self.env, capture_output=True,
                                text=True).stdout.strip() for w in found.stdout.split())
        return sorted({name for name in names if name})

    def answer_dialog(self, title=DIALOG_TITLE, key="Return", what="the client's message box"):
        """Waits for the message box titled `title` and answers it with `key`."""
        deadline = time.monotonic() + DEADLINE
        while not (windows := self.dialogs(title)):
            if time.monotonic() >= deadline:
                self.fail(f"{what} did not appear; the display's windows: {self.window_names()}")
            time.sleep(0.3)
        # The box takes keys only once it has painted its buttons, so press until it is gone.
        while self.dialogs(title):
            self.assertLess(time.monotonic(), deadline, f"{what} was not answered")
            time.sleep(0.5)
            subprocess.run(["xdotool", "key", "--window", windows[0], key], env=self.env,
                           capture_output=True)

    def windows_path(self, variable):
        """A folder of the prefix's user, e.g. %LOCALAPPDATA%, as a path on this machine."""
        echoed = subprocess.run(["wine", "cmd", "/c", "echo", f"%{variable}%"], env=self.env,
                                capture_output=True, text=True, timeout=DEADLINE).stdout.strip()
        unix = subprocess.run(["winepath", "-u", echoed], env=self.env, capture_output=True, text=True,
                              timeout=DEADLINE).stdout.strip()
        return pathlib.Path(unix)

    def registry_value(self, name):
        query = subprocess.run(["wine", "reg", "query", UNINSTALL_KEY, "/v", name], env=self.env,
                               capture_output=True, text=True, timeout=DEADLINE)
        if query.returncode != 0:
            return None
        for line in query.stdout.splitlines():
            parts = line.split(None, 2)
            if len(parts) == 3 and parts[0] == name:
                return parts[2].strip()
        return None


class ClientWithoutRuntime(WineDesktop):
    def test_says_the_runtime_is_missing_and_exits_with_its_status(self):
        client = self.wine(env("MERIVANE_CLIENT_EXE"))
        self.answer_dialog()
        try:
            _, stderr = client.communicate(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            client.kill()
            self.fail("the client did not end after its message was answered")
        self.assertEqual(client.returncode, RUNTIME_MISSING_STATUS)
        lines = stderr.decode("utf-8", "replace").splitlines()
        self.assertIn(1, [sum(line.startswith(RUNTIME_MISSING_LINE) for line in lines)],
                      "exactly one console line names the missing runtime and how to get it")


class InstalledCopy(WineDesktop):
    """The installed copy's places in the prefix, and running its installers."""

    def setUp(self):
        self.programs = self.windows_path("LOCALAPPDATA") / "Programs" / "Merivane"
        self.shortcut = self.windows_path("APPDATA") / "Microsoft/Windows/Start Menu/Programs/Merivane.lnk"
        self.installed = self.programs / "merivane.exe"

    def run_installer(self, path, *switches, env=None):
        # Into a file, not a pipe: a client the installer starts inherits the stream and would
        # hold a pipe open until its dialog is answered.
        with tempfile.TemporaryFile() as output:
            installer = subprocess.Popen(["wine", path, *switches], env=env or self.env, stdout=output,
                                         stderr=output)
            try:
                installer.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                installer.kill()
                self.fail(f"{path} {' '.join(switches)} did not finish")
            output.seek(0)
            text = output.read().decode("utf-8", "replace")
        self.assertEqual(installer.returncode, 0, text[-2000:])
        return text

    def wait_until_gone(self, path):
        # The uninstaller runs from a copy of itself in the temporary folder, so the command
        # may return before the files are gone.
        self.wait_until(lambda: not path.exists(), f"{path} is still there")

    def wait_until(self, condition, message):
        deadline = time.monotonic() + DEADLINE
        while not condition():
            self.assertLess(time.monotonic(), deadline, message)
            time.sleep(0.3)


class InstallUpdateUninstall(InstalledCopy):
    """One installed copy through its life; each step builds on the one before."""

    def test_install_update_and_uninstall(self):
        client = env("MERIVANE_CLIENT_EXE")
        # A copy left by an earlier run would hide a failing step.
        if (self.programs / "uninstall.exe").exists():
            subprocess.run(["wine", str(self.programs / "uninstall.exe"), "/S"], env=self.env, timeout=DEADLINE)
            self.wait_until_gone(self.programs)

        with self.subTest("silent install"):
            self.run_installer(env("MERIVANE_INSTALLER"), "/S")
            self.assertTrue(filecmp.cmp(self.installed, client, shallow=False))
            self.assertTrue((self.programs / "WebView2Loader.dll").is_file())
            self.assertTrue((self.programs / "uninstall.exe").is_file())
            self.assertTrue(self.shortcut.is_file())
            self.assertEqual(self.registry_value("DisplayVersion"), env("MERIVANE_VERSION"))
            self.assertEqual(self.dialogs(), [], "a silent install without /R starts nothing")
            # The licences travel with the WebView2 loader.
            licence = (self.programs / "LICENSE.txt").read_text(encoding="utf-8")
            self.assertTrue(licence.startswith("Format: https://www.debian.org/doc/packaging-manuals/"))
            self.assertIn("Files: windows/WebView2Loader.dll", licence)

        with self.subTest("the uninstall entry is complete"):
            homepage = CONFIG["deployment"]["homepage"]
            self.assertEqual(self.registry_value("DisplayName"), CONFIG["identity"]["productName"])
            self.assertEqual(self.registry_value("Publisher"), CONFIG["identity"]["shortCode"])
            self.assertEqual(self.registry_value("HelpLink"), homepage)
            self.assertEqual(self.registry_value("URLInfoAbout"), homepage)
            icon = self.registry_value("DisplayIcon")
            self.assertTrue(icon.lower().endswith(r"\programs\merivane\merivane.exe"), icon)
            # In KiB, what the folder holds (the uninstaller is written before it is measured).
            size = int(self.registry_value("EstimatedSize"), 16)
            on_disk = sum(f.stat().st_size for f in self.programs.iterdir() if f.is_file()) // 1024
            self.assertLessEqual(abs(size - on_disk), len(list(self.programs.iterdir())), (size, on_disk))

        with self.subTest("update with the update facility's switches"):
            # A marker in place of the installed client shows that the update replaced it.
            self.installed.write_bytes(b"the copy before the update")
            # Wine's process trace records the command line the installer starts the client with.
            traced = dict(self.env, WINEDEBUG="-all,trace+process")
            trace = self.run_installer(env("MERIVANE_INSTALLER_NEXT"), "/P", "/UPDATE", "/R", "/ARGS",
                                       "--after-update", "two words", env=traced)
            self.assertTrue(filecmp.cmp(self.installed, client, shallow=False))
            self.assertEqual(self.registry_value("DisplayVersion"), env("MERIVANE_NEXT_VERSION"))
            started = [line for line in trace.splitlines()
                       if "CreateProcessInternalW" in line and "merivane.exe" in line.lower()]
            self.assertEqual(len(started), 1, trace[-2000:])
            self.assertIn(r'Programs\\Merivane\\merivane.exe\" --after-update \"two words\""', started[0])
            # The new client really runs: it shows its message on this display.
            self.answer_dialog()

        with self.subTest("uninstall"):
            subprocess.run(["wine", str(self.programs / "uninstall.exe"), "/S"], env=self.env, timeout=DEADLINE,
                           check=True)
            self.wait_until_gone(self.programs)
            self.assertFalse(self.shortcut.exists())
            self.assertIsNone(self.registry_value("DisplayVersion"))


if __name__ == "__main__":
    unittest.main()
