"""The self-update of an installed Debian package, end to end: the package of this build is
installed, a second package of the client with a higher version is built by CPack and served
signed, the installed client asks for the update, the user answers Yes, and the new version is
installed and running while no package file is left.

The second package comes from a second build folder configured with the version overridden;
it starts from the object files of this build (only the configuration carrying the version is
compiled again), so it takes a link and a CPack run rather than a whole build.

Needs root (CI runs as root): apt-get installs the package directly, the way the client itself
does it as root. No desktop session, D-Bus or polkit is started."""
import base64
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import harness  # noqa: E402

SOURCE = os.environ.get("MERIVANE_SOURCE", os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("MERIVANE_BUILD", os.path.join(SOURCE, "build-test"))
KEYS = os.path.join(SOURCE, "tests", "keys")
INSTALLED = "/usr/bin/merivane"
NEXT = "1.8.7"
DIALOG = "应用程序更新"

# Asks the bridge for an update and reports the user agent and every status.
PAGE = harness.REPORT_JS + """
<script>
report({kind: "ua", ua: navigator.userAgent});
const ws = new WebSocket("ws://127.0.0.1:16888");
ws.onopen = () => ws.send(JSON.stringify({type: "autoUpdater"}));
ws.onmessage = (e) => {
  const m = JSON.parse(e.data);
  if (m.type === "updaterStatus") report({kind: "status", data: m.data, message: m.message});
};
</script>
"""


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")
    return r.stdout


def apt(*args):
    return ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", *args, "-y", "-q",
            "-o", "DPkg::Lock::Timeout=600"]


def installed_version():
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}|${Version}", "merivane"],
                       capture_output=True, text=True)
    status, _, version = r.stdout.partition("|")
    return version if r.returncode == 0 and status == "install ok installed" else None


def cache_values(build):
    """The MERIVANE_* and build-type settings of a configured build folder."""
    values = {}
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^(MERIVANE_[A-Z_]+|CMAKE_BUILD_TYPE|CMAKE_CXX_COMPILER|CMAKE_C_COMPILER):[A-Z]+=(.*)$",
                         line.rstrip("\n"))
            if m and m.group(1) not in ("MERIVANE_BUILD_TESTS", "MERIVANE_BUILD_BENCH",
                                        "MERIVANE_FUZZ", "MERIVANE_VERSION_OVERRIDE"):
                values[m.group(1)] = m.group(2)
    return values


def build_next_package(work):
    """Builds the package of version NEXT in BUILD/next-version and returns (path, seconds)."""
    started = time.monotonic()
    folder = os.path.join(BUILD, "next-version")
    defines = [f"-D{k}={v}" for k, v in cache_values(BUILD).items()]
    run(["cmake", "-S", SOURCE, "-B", folder, "-DMERIVANE_BUILD_TESTS=OFF",
         "-DMERIVANE_BUILD_BENCH=OFF",
         f"-DMERIVANE_VERSION_OVERRIDE={NEXT}", *defines])
    # Seed the objects of this build, newer than the new folder's own make files; the
    # configuration that carries the version is compiled again.
    now = time.time()
    for obj in glob.glob(os.path.join(BUILD, "src", "**", "*.o"), recursive=True):
        rel = os.path.relpath(obj, BUILD)
        target = os.path.join(folder, rel)
        if not os.path.isdir(os.path.dirname(target)) or "builtin_config" in rel:
            continue
        shutil.copyfile(obj, target)
        if os.path.exists(obj + ".d"):
            # The compiler names sources relative to the folder it ran in, which sits one
            # level deeper in the new build: make them absolute, or make takes them for
            # missing files and compiles everything again.
            ran_in = os.path.join(BUILD, rel.split(os.sep + "CMakeFiles" + os.sep)[0])
            with open(obj + ".d", encoding="utf-8") as f:
                deps = re.sub(r"(?<=\s)(\.\./[^\s]+)",
                              lambda m: os.path.normpath(os.path.join(ran_in, m.group(1))), f.read())
            with open(target + ".d", "w", encoding="utf-8") as f:
                f.write(deps)
        for made in (target, target + ".d"):
            if os.path.exists(made):
                os.utime(made, (now, now))
    for stale in glob.glob(os.path.join(folder, "src", "**", "builtin_config*.o"), recursive=True):
        os.remove(stale)
    run(["cmake", "--build", folder, "-j2"])
    run(["cpack", "-G", "DEB", "--config", os.path.join(folder, "CPackConfig.cmake"), "-B", work])
    [deb] = glob.glob(os.path.join(work, f"merivane_{NEXT}_*.deb"))
    return deb, time.monotonic() - started


def sign(path):
    sig = path + ".minisig"
    subprocess.run(["minisign", "-S", "-s", os.path.join(KEYS, "test.key"), "-m", path, "-x", sig,
                    "-t", "timestamp:1700000000\tfile:" + os.path.basename(path)], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    with open(sig, "rb") as f:
        data = base64.b64encode(f.read()).decode()
    os.remove(sig)
    return data


def processes_of(home):
    """Process ids of installed clients whose home is `home`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if exe == INSTALLED and f"HOME={home}".encode() in env:
            found.append(int(pid))
    return found


def debs_under(*folders):
    return [os.path.join(root, f) for folder in folders for root, _, files in os.walk(folder)
            for f in files if f.endswith(".deb")]


class UpdateDebTest(harness.XvfbTestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("installing a package needs root")
        if installed_version() is not None:
            raise unittest.SkipTest("a merivane package is already installed here; not replacing it")
        super().setUpClass()
        cls.work = tempfile.mkdtemp(prefix="merivane-update-deb-")
        started = time.monotonic()
        run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B",
             os.path.join(cls.work, "current")])
        [cls.current] = glob.glob(os.path.join(cls.work, "current", "merivane_*.deb"))
        print(f"\ncurrent package built in {time.monotonic() - started:.1f} s", file=sys.stderr)
        cls.next, seconds = build_next_package(os.path.join(cls.work, "next"))
        print(f"\nsecond package built in {seconds:.1f} s", file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(apt("purge", "merivane"), capture_output=True)
        shutil.rmtree(cls.work, ignore_errors=True)
        super().tearDownClass()

    def dialogs(self, client):
        ids = client.xdo("search", "--onlyvisible", "--pid", str(client.proc.pid), "--name", ".",
                         check=False).split()
        return [i for i in ids if client.xdo("getwindowname", i, check=False).strip() == DIALOG]

    def test_yes_installs_the_new_version_and_starts_it(self):
        with open(self.next, "rb") as f:
            package = f.read()
        signature = sign(self.next)
        answer = json.dumps({"version": NEXT, "platforms": {"linux-x86_64-deb": {
            "url": harness.CRM_ORIGIN + "/pkg/merivane.deb", "signature": signature}}}).encode()
        pages = {
            "/login/": PAGE,
            "/updates/linux/x86_64/1.8.6": lambda h: (200, {"Content-Type": "application/json"}, answer),
            "/pkg/merivane.deb": lambda h: (200, {"Content-Type": "application/octet-stream"}, package),
        }
        run(apt("install", "--no-install-recommends", self.current))
        self.assertEqual(installed_version(), "1.8.6")
        no_printers = {"CUPS_SERVER": os.path.join(self.work, "no-cups.sock")}
        newer = []
        with harness.CrmSite(pages) as site, \
                harness.Client(INSTALLED, self.x.display, no_printers) as client:
            try:
                ua = site.next_report(match=lambda r: r["kind"] == "ua")["ua"]
                self.assertTrue(ua.endswith(" taviro/1.8.6"), ua)
                site.next_report(match=lambda r: r.get("data") == "downloaded", timeout=60)
                [dialog] = harness.wait_for(lambda: self.dialogs(client), timeout=30, what="the question")
                client.xdo("windowfocus", "--sync", dialog)
                client.xdo("key", "--clearmodifiers", "alt+y")
                site.next_report(match=lambda r: r.get("data") == "installing")
                # The old client ends once the package is in; the new one starts after it.
                self.assertEqual(client.proc.wait(300), 0)
                self.assertEqual(installed_version(), NEXT)
                ua = site.next_report(match=lambda r: r["kind"] == "ua", timeout=60)["ua"]
                self.assertTrue(ua.endswith(f" taviro/{NEXT}"), ua)
                newer = processes_of(client.env["HOME"])
                self.assertEqual(len(newer), 1, newer)
                self.assertEqual(debs_under(client.env["TMPDIR"]), [])
            finally:
                for pid in newer or processes_of(client.env["HOME"]):
                    os.kill(pid, signal.SIGTERM)


if __name__ == "__main__":
    unittest.main(verbosity=2)
