"""What a distribution checks in the packages: lintian on the .deb that CPack builds, the
AppStream metainfo with appstreamcli, the desktop entry with desktop-file-validate and the
manual page with man's own warnings; and that the package's texts agree with each other and
with merivane.json (versions, the application's id, the deployment values).

    test_package_checks.py Lintian | AppStream | DesktopEntry
"""
import datetime
import email.utils
import glob
import gzip
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("MERIVANE_SOURCE", os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("MERIVANE_BUILD", os.path.join(SOURCE, "build-test"))
SCREENSHOT = os.path.join(SOURCE, "demo", "site", "screenshots", "main.png")
# What appstreamcli says about plain http addresses: the demo site's, the default homepage.
HTTP_INFOS = {"url-not-secure", "screenshot-media-url-not-secure"}

with open(os.path.join(SOURCE, "merivane.json"), encoding="utf-8") as f:
    CONFIG = json.load(f)
IDENTITY = CONFIG["identity"]
APP_ID = IDENTITY["identifier"]
# The deployment values the build was configured with (merivane.json's unless overridden).
MAINTAINER = os.environ.get("MERIVANE_MAINTAINER", CONFIG["deployment"]["maintainer"])
HOMEPAGE = os.environ.get("MERIVANE_HOMEPAGE", CONFIG["deployment"]["homepage"])


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def must(cmd):
    r = run(cmd)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")
    return r.stdout


def appstream_findings(output):
    """The tags of appstreamcli's findings, with their levels: [("I", "url-not-secure"), ...]."""
    return re.findall(r"^\s*([EWIP]): \S+?:(?:\d+:)? (\S+)", output, re.M)


def expected_appstream_findings():
    return HTTP_INFOS if HOMEPAGE.startswith("http://") else set()


class AppStreamOutput:
    def assert_only_success(self, result):
        text = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, text)
        self.assertIn("Validation was successful", text)
        findings = appstream_findings(text)
        # Nothing but the notes on a plain http homepage, and those only when it is one.
        self.assertTrue(all(level == "I" for level, _ in findings), text)
        self.assertLessEqual({tag for _, tag in findings}, expected_appstream_findings(), text)


def metainfo_release(path):
    newest = ET.parse(path).getroot().find("releases/release")
    return newest.get("version"), newest.get("date")


def changelog_top(text):
    """The version and the date (ISO) of a Debian changelog's newest entry."""
    version = re.match(r"merivane \(([^)]+)\) \S+; urgency=\w+\n", text)
    trailer = re.search(r"^ -- (.+ <[^>]+>)  (.+)$", text, re.M)
    assert version and trailer, text[:400]
    date = email.utils.parsedate_to_datetime(trailer.group(2)).date().isoformat()
    return version.group(1), date


class Lintian(unittest.TestCase, AppStreamOutput):
    """The .deb as CPack builds it from this build tree."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="merivane-lintian-")
        must(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", cls.work])
        [cls.deb] = glob.glob(os.path.join(cls.work, "merivane_*.deb"))
        cls.root = os.path.join(cls.work, "root")
        must(["dpkg-deb", "-x", cls.deb, cls.root])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def path(self, relative):
        return os.path.join(self.root, relative)

    def field(self, name):
        return must(["dpkg-deb", "-f", self.deb, name]).strip()

    def test_lintian_reports_no_error_and_no_warning(self):
        r = run(["lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", self.deb])
        # Lintian's one remark about being run as root goes to standard error.
        stderr = [line for line in r.stderr.splitlines() if "root privileges" not in line]
        self.assertEqual((r.returncode, r.stdout, stderr), (0, "", []), r.stdout + r.stderr)

    def test_control_fields(self):
        self.assertEqual(self.field("Maintainer"), MAINTAINER)
        self.assertEqual(self.field("Homepage"), HOMEPAGE)
        synopsis, *description = self.field("Description").splitlines()
        self.assertFalse(synopsis.lower().startswith("merivane"), synopsis)
        self.assertLessEqual(len(synopsis), 80)
        self.assertTrue(description, "no extended description")

    def test_copyright_names_the_licence_and_every_component(self):
        with open(self.path("usr/share/doc/merivane/copyright"), encoding="utf-8") as f:
            copyright_text = f.read()
        self.assertTrue(copyright_text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        paragraphs = copyright_text.split("\n\n")
        files = {re.search(r"^Files: (.*)$", p, re.M).group(1): p for p in paragraphs if p.startswith("Files:")}
        licences = {p.splitlines()[0][len("License: "):]: p for p in paragraphs if p.startswith("License:")}
        self.assertIn("License: Merivane-proprietary", files["*"])
        self.assertIn(f"Copyright: 2026 {IDENTITY['authors']}", files["*"])
        for pattern, component in (("boost/*", "Boost"), ("nlohmann/*", "nlohmann-json"),
                                   ("windows/libgcrypt.a windows/libgpg-error.a", "libgcrypt"),
                                   ("windows/WebView2Loader.dll", "WebView2 loader")):
            self.assertIn(component, files[pattern])
        # Every licence named has its text, the project's being LICENSE.
        named = {re.search(r"^License: (.*)$", p, re.M).group(1) for p in files.values()}
        for name in named:
            for part in name.split(" and "):
                self.assertIn(part, licences, name)
        with open(os.path.join(SOURCE, "LICENSE"), encoding="utf-8") as f:
            first_line = f.readline().strip()
        self.assertIn(" " + first_line, licences["Merivane-proprietary"])

    def test_changelog_manual_page_and_metainfo_agree(self):
        with gzip.open(self.path("usr/share/doc/merivane/changelog.gz"), "rt", encoding="utf-8") as f:
            version, date = changelog_top(f.read())
        self.assertEqual(version, self.field("Version"))
        metainfo = self.path(f"usr/share/metainfo/{APP_ID}.metainfo.xml")
        self.assertEqual(metainfo_release(metainfo), (version, date))
        self.assertTrue(os.path.isfile(self.path(f"usr/share/applications/{APP_ID}.desktop")))
        # The metainfo and the desktop entry as installed, checked together.
        self.assert_only_success(run(["appstreamcli", "validate-tree", "--no-net", "--pedantic", self.root]))

        manual = self.path("usr/share/man/man1/merivane.1.gz")
        r = run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", manual],
                env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        page = must(["man", "-l", "-P", "cat", manual])
        page = re.sub(r".\x08", "", page)
        for needle in ("https_proxy", "SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR", "EXIT STATUS",
                       "101", "102", "103", f"{APP_ID}-UID", version):
            self.assertIn(needle, page)


class AppStream(unittest.TestCase, AppStreamOutput):
    """The metainfo as the build writes it."""
    metainfo = os.path.join(BUILD, "packaging", f"{APP_ID}.metainfo.xml")

    def test_appstreamcli_validates_it(self):
        self.assert_only_success(run(["appstreamcli", "validate", "--no-net", "--pedantic", self.metainfo]))

    def test_names_the_application_its_desktop_entry_and_a_real_screenshot(self):
        root = ET.parse(self.metainfo).getroot()
        self.assertEqual(root.findtext("id"), APP_ID)
        self.assertEqual(root.findtext("name"), IDENTITY["productName"])
        self.assertEqual(root.findtext("launchable[@type='desktop-id']"), f"{APP_ID}.desktop")
        self.assertTrue(os.path.isfile(os.path.join(BUILD, "packaging", f"{APP_ID}.desktop")))
        self.assertEqual(root.findtext("url[@type='homepage']"), HOMEPAGE)
        # The screenshot is published beside the homepage; the demo site serves the one in the
        # repository, whose size the metainfo states.
        image = root.find("screenshots/screenshot[@type='default']/image")
        self.assertEqual(image.text, HOMEPAGE + "screenshots/main.png")
        with open(SCREENSHOT, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", head[16:24]), (int(image.get("width")), int(image.get("height"))))
        # The newest release is this version, on the date of its changelog entry.
        with open(os.path.join(SOURCE, "packaging", "debian", "changelog"), encoding="utf-8") as f:
            self.assertEqual(metainfo_release(self.metainfo), changelog_top(f.read()))
        self.assertEqual(metainfo_release(self.metainfo)[0], IDENTITY["version"])
        datetime.date.fromisoformat(metainfo_release(self.metainfo)[1])


class DesktopEntry(unittest.TestCase):
    entry = os.path.join(BUILD, "packaging", f"{APP_ID}.desktop")

    def test_desktop_file_validate_finds_nothing(self):
        r = run(["desktop-file-validate", self.entry])
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main(verbosity=2)
