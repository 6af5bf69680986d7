"""The Debian package: built by CPack from the build tree, checked for the identity of the
configuration, its desktop entry and icons, installed with apt-get on this machine, started
from /usr/bin/merivane under Xvfb, and removed again."""
import glob
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import harness  # noqa: E402

SOURCE = os.environ.get("MERIVANE_SOURCE", os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("MERIVANE_BUILD", os.path.join(SOURCE, "build-test"))
INSTALLED = "/usr/bin/merivane"
ICONS = {"32x32": 32, "128x128": 128, "256x256": 256}

PAGE = harness.REPORT_JS + """
<script>
window.__MERIVANE__.invoke("get_printers").then(
  list => report({kind: "page", api: "object", printers: list}),
  err => report({kind: "page", api: "object", error: String(err)}));
</script>
"""


def sudo():
    return [] if os.geteuid() == 0 else ["sudo", "-n"]


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")
    return r.stdout


def installed_version():
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}|${Version}", "merivane"],
                       capture_output=True, text=True)
    status, _, version = r.stdout.partition("|")
    return version if r.returncode == 0 and status == "install ok installed" else None


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def desktop_entry(path):
    fields = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                k, v = line.rstrip("\n").split("=", 1)
                fields[k] = v
    return fields


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0 and subprocess.run(["sudo", "-n", "true"], capture_output=True).returncode != 0:
            raise unittest.SkipTest("installing a package needs root or password-less sudo")
        if installed_version() is not None:
            raise unittest.SkipTest("a merivane package is already installed here; not replacing it "
                                    "(apt-get purge merivane lets this test run)")
        with open(os.path.join(SOURCE, "merivane.json"), encoding="utf-8") as f:
            config = json.load(f)
        cls.identity = config["identity"]
        cls.deployment = config["deployment"]
        cls.entry_name = cls.identity["identifier"] + ".desktop"
        cls.work = tempfile.mkdtemp(prefix="merivane-package-")
        run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", cls.work])
        [cls.deb] = glob.glob(os.path.join(cls.work, "merivane_*.deb"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_package_metadata_and_files(self):
        arch = run(["dpkg", "--print-architecture"]).strip()
        self.assertEqual(os.path.basename(self.deb), f"merivane_{self.identity['version']}_{arch}.deb")
        field = lambda name: run(["dpkg-deb", "-f", self.deb, name]).strip()
        self.assertEqual(field("Package"), "merivane")
        self.assertEqual(field("Version"), self.identity["version"])
        # The deployment values this build was configured with (merivane.json's by default).
        self.assertEqual(field("Maintainer"), os.environ.get("MERIVANE_MAINTAINER", self.deployment["maintainer"]))
        self.assertEqual(field("Homepage"), os.environ.get("MERIVANE_HOMEPAGE", self.deployment["homepage"]))
        depends = field("Depends")
        for lib in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libcups2", "libc6"):
            self.assertIn(lib, depends)

        root = os.path.join(self.work, "root")
        run(["dpkg-deb", "-x", self.deb, root])
        binary = os.path.join(root, "usr/bin/merivane")
        self.assertTrue(os.access(binary, os.X_OK))
        for folder, pixels in ICONS.items():
            icon = os.path.join(root, "usr/share/icons/hicolor", folder, "apps/merivane.png")
            self.assertEqual(png_size(icon), (pixels, pixels), folder)
        entry_path = os.path.join(root, "usr/share/applications", self.entry_name)
        run(["desktop-file-validate", entry_path])
        entry = desktop_entry(entry_path)
        self.assertEqual(entry["Name"], self.identity["productName"])
        self.assertEqual(entry["Comment"], self.identity["description"])
        self.assertEqual((entry["Exec"], entry["Icon"], entry["Type"]), ("merivane", "merivane", "Application"))
        # Everything in the package lives below /usr.
        listing = run(["dpkg-deb", "--contents", self.deb])
        for line in listing.splitlines():
            self.assertTrue(line.split()[-1].startswith("./usr/"), line)

    def test_installs_starts_and_removes(self):
        apt = sudo() + ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", "-q",
                        "--no-install-recommends", "-o", "DPkg::Lock::Timeout=300", self.deb]
        # No scheduler answers here; the client starts all the same.
        no_printers = {"CUPS_SERVER": os.path.join(self.work, "no-cups.sock")}
        try:
            run(apt)
            self.assertEqual(installed_version(), self.identity["version"])
            self.assertTrue(os.access(INSTALLED, os.X_OK))
            with harness.Xvfb() as x, harness.CrmSite({"/login/": PAGE}) as site, \
                    harness.Client(INSTALLED, x.display, no_printers) as client:
                [win] = client.wait_window("Merivane")
                report = site.next_report(match=lambda r: r.get("kind") == "page")
                self.assertEqual(report["api"], "object")
                # The page command answers (with a list, or with the scheduler's error).
                self.assertTrue("printers" in report or "error" in report, report)
                # The window's class is the one the desktop entry announces.
                self.assertIn('"Merivane"', client.xprop(win, "WM_CLASS"))
        finally:
            subprocess.run(sudo() + ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "purge", "-y", "-q",
                                     "-o", "DPkg::Lock::Timeout=300", "merivane"], capture_output=True)
        self.assertIsNone(installed_version())
        self.assertFalse(os.path.exists(INSTALLED))
        self.assertFalse(os.path.exists(os.path.join("/usr/share/applications", self.entry_name)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
