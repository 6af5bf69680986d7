"""End to end: the real client under Xvfb on the real demo CRM site, printing on a private cupsd:
the print options the page offers are the chosen printer's capabilities, and a tracked print's
timeline follows the job to its end (completed, or held on a stopped queue and canceled).

The test clicks the pages' buttons with real pointer events (xdotool). The demo server runs with
its test hooks on, so the pages report where their buttons are and what they show after every
message; they never click anything themselves."""
import json
import os
import queue
import re
import shlex
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(TOP, "tests", "support"))
sys.path.insert(0, os.path.join(TOP, "demo"))
import harness  # noqa: E402
import server as demo  # noqa: E402

BUILD = os.environ.get("MERIVANE_BUILD", os.path.join(TOP, "build-test"))
BINARY = os.path.join(BUILD, "src", "app", "merivane")
CUPSD = os.path.join(TOP, "tests", "support", "cupsd.sh")
RECEIPT = os.path.join(TOP, "demo", "site", "samples", "receipt-80x200.pdf")
RECEIPT_PTS = (80 / 25.4 * 72, 200 / 25.4 * 72)   # about 226.8 x 566.9
PRINT_REPLIES = ("printSuccess", "printError", "downloadError", "directoryCreationError")
# A queue of its own for the test: the cups-pdf PPD plus two-sided printing and two trays
# (cupsd.sh add-trays), so that what the page offers for it differs from what it offers for the
# cups-pdf queues; its device is /dev/null and its jobs wait until released.
HELD_QUEUE = "merivane_e2e_held"


class PrivateCups:
    """A private cupsd with cups-pdf queues (tests/support/cupsd.sh)."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="merivane-e2e-cups-")
        out = subprocess.run(["bash", CUPSD, "start", self.dir], capture_output=True, text=True)
        if out.returncode != 0:
            raise AssertionError(f"cupsd.sh start failed: {out.stderr}")
        self.env = {}
        for line in out.stdout.splitlines():
            if "=" in line:
                k, v = line.split("=", 1)
                self.env[k.strip()] = " ".join(shlex.split(v))
        self.queues = self.env["MERIVANE_CUPS_QUEUES"].split()
        return self

    def __exit__(self, *exc):
        subprocess.run(["bash", CUPSD, "stop", self.dir], capture_output=True)

    def command(self, *args):
        env = dict(os.environ, CUPS_SERVER=self.env["CUPS_SERVER"])
        r = subprocess.run(args, env=env, capture_output=True, text=True)
        if r.returncode != 0:
            raise AssertionError(f"{' '.join(args)} failed: {r.stderr}")
        return r.stdout

    def add_held_queue(self):
        out = subprocess.run(["bash", CUPSD, "add-trays", self.dir, HELD_QUEUE,
                              "-o", "job-hold-until-default=indefinite"],
                             capture_output=True, text=True)
        if out.returncode != 0:
            raise AssertionError(f"cupsd.sh add-trays failed: {out.stderr}")
        self.queues.append(HELD_QUEUE)

    def output_pdfs(self, queue_name):
        folder = os.path.join(self.env["MERIVANE_CUPS_OUT"], queue_name)
        if not os.path.isdir(folder):
            return []
        return sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".pdf"))


def pdf_page_size(path):
    """(width, height) of the first page in points, or None while the file is incomplete."""
    r = subprocess.run(["pdfinfo", path], capture_output=True, text=True)
    for line in r.stdout.splitlines():
        if line.startswith("Page size:"):
            w, _, h = line.split(":", 1)[1].split()[:3]
            return float(w), float(h)
    return None


class Page:
    """What the demo pages report, and pointer clicks on their buttons."""

    def __init__(self, client, window):
        self.client = client
        self.window = window
        self.incoming = queue.Queue()
        self.reports = []

    def _drain(self):
        while True:
            try:
                report = self.incoming.get_nowait()
            except queue.Empty:
                return
            report["_received"] = time.monotonic()
            self.reports.append(report)

    def mark(self):
        """A position in the reports; wait() can look only at reports that came after it."""
        self._drain()
        return len(self.reports)

    def wait(self, predicate, since=0, timeout=30.0, what="page report"):
        deadline = time.monotonic() + timeout
        while True:
            self._drain()
            for r in self.reports[since:]:
                if predicate(r):
                    return r
            if time.monotonic() > deadline:
                tail = "\n".join(repr(r.get("entry", r)) for r in self.reports[-10:])
                raise AssertionError(f"timed out waiting for {what}; last reports:\n{tail}")
            time.sleep(0.05)

    def wait_log(self, direction, types, since, timeout=30.0):
        types = (types,) if isinstance(types, str) else types
        return self.wait(lambda r: r.get("kind") == "log" and r["entry"]["dir"] == direction
                         and r["entry"]["type"] in types, since, timeout,
                         f"{direction} message of type {'/'.join(types)}")

    def rect(self, name, path):
        """Where the page's latest layout report shows the element marked data-test=name, once
        that layout has held for half a second (content that arrives late moves buttons)."""
        def settled():
            self._drain()
            layouts = [r for r in self.reports if r.get("kind") == "layout" and r["page"] == path]
            if not layouts:
                return None
            load = layouts[-1]["load"]
            latest = max((r for r in layouts if r["load"] == load), key=lambda r: r["seq"])
            return latest if time.monotonic() - latest["_received"] >= 0.5 else None
        return harness.wait_for(settled, timeout=30, what=f"layout of {path}")["rects"][name]

    def click(self, name, path="/print-center/"):
        """Clicks the element marked data-test=name with the pointer. The pointer first rests on
        the element until the page reports it there, and the page reports the click; a click
        that missed (the page moved) did nothing and is made again."""
        for _ in range(10):
            rect = self.rect(name, path)
            if rect["disabled"]:
                raise AssertionError(f"button {name} is disabled")
            since = self.mark()
            self.client.xdo("mousemove", "--window", self.window, "2", "2")
            self.client.xdo("mousemove", "--window", self.window, str(rect["x"]), str(rect["y"]))
            try:
                self.wait(lambda r: r.get("kind") == "hover" and r["name"] == name and r["page"] == path,
                          since, timeout=1.0, what=f"pointer on {name}")
            except AssertionError:
                continue
            since = self.mark()
            self.client.xdo("click", "1")
            try:
                self.wait(lambda r: r.get("kind") == "click" and r["name"] == name and r["page"] == path,
                          since, timeout=3.0, what=f"click on {name}")
                return since
            except AssertionError:
                continue
        raise AssertionError(f"could not click {name} on {path}")


@unittest.skipUnless(os.geteuid() == 0, "the private cupsd needs root")
class PrintCenterTest(unittest.TestCase):
    def test_print_center_drives_the_client(self):
        with PrivateCups() as cups, harness.Xvfb() as x:
            cups.add_held_queue()
            # The second queue, so that a job on the default queue would show as a fault.
            target = [q for q in cups.queues if q not in (cups.env["MERIVANE_CUPS_DEFAULT"], HELD_QUEUE)][0]
            options = {"doc": "receipt", "printer": target}
            client = harness.Client(BINARY, x.display, cups.env)
            page = Page(client, None)
            with demo.DemoServer(autotest_options=options, report_sink=page.incoming.put), client:
                [page.window] = client.wait_window("Merivane")
                self.run_steps(page, client, cups, target)

    def capabilities_shown(self, page, printer, since):
        """Waits for the page to ask for `printer`'s capabilities and show them; checks that the
        options it offers are exactly those of the reply, and returns the reply's data."""
        asked = page.wait(lambda r: r.get("kind") == "log" and r["entry"]["dir"] == "out"
                          and r["entry"]["type"] == "getPrinterCapabilities"
                          and json.loads(r["entry"]["text"]).get("printer") == printer, since,
                          what=f"getPrinterCapabilities for {printer}")
        reply = page.wait(lambda r: r.get("kind") == "log" and r["entry"]["dir"] == "in"
                          and r["entry"]["type"] in ("getPrinterCapabilities", "error")
                          and r["seq"] > asked["seq"] and r["load"] == asked["load"], since,
                          what=f"capabilities of {printer}")
        message = json.loads(reply["entry"]["text"])
        self.assertEqual(message["type"], "getPrinterCapabilities", message)
        caps = message["data"]
        self.assertEqual(caps["name"], printer)
        shown = page.wait(lambda r: r.get("kind") == "log" and r["load"] == asked["load"]
                          and r["seq"] >= reply["seq"] and r["view"]["options"]["capabilities"] == "ok"
                          and r["view"]["options"]["printer"] == printer, since,
                          what=f"options of {printer}")["view"]["options"]
        # Paper: exactly the printer's media, by readable name, then its default paper and,
        # with a custom range, a size of one's own.
        media = [m["name"] for m in caps["media"]]
        self.assertGreater(len(media), 3)
        extra = [""] + (["custom"] if caps["customMedia"] else [])
        self.assertEqual([o["value"] for o in shown["paper"]], media + extra)
        for option, m in zip(shown["paper"], caps["media"]):
            self.assertTrue(option["label"].startswith(m["displayName"]), (option, m))
        self.assertEqual([o["value"] for o in shown["trays"]], [t["name"] for t in caps["trays"]])
        self.assertEqual([o["label"] for o in shown["trays"]], [t["displayName"] for t in caps["trays"]])
        self.assertEqual(shown["duplex"], ["none", "long-edge", "short-edge"] if caps["duplex"] else ["none"])
        self.assertEqual(shown["duplexEnabled"], caps["duplex"])
        self.assertEqual(shown["copies"], caps["copies"])
        self.assertEqual(shown["grayscaleOnly"], not caps["color"])
        # The receipt's 80 x 200 mm is no listed paper: a custom size inside the range.
        self.assertEqual(shown["paperChosen"], "custom")
        # Printing waits for the capabilities; the layout that shows it again comes after them.
        page.wait(lambda r: r.get("kind") == "layout" and r["load"] == asked["load"]
                  and r["seq"] > asked["seq"] and not r["rects"]["print"]["disabled"], since,
                  what="print button enabled with the capabilities")
        return caps

    def wait_job(self, page, request_id, predicate, since, timeout=60):
        """The print center's job for request_id once predicate(job) holds."""
        def job_of(r):
            if r.get("kind") != "log":
                return None
            jobs = [j for j in r["view"]["jobs"] if j["requestId"] == request_id]
            return jobs[0] if jobs and predicate(jobs[0]) else None
        return job_of(page.wait(job_of, since, timeout, f"job {request_id}"))

    def run_steps(self, page, client, cups, target):
        # Log in with a real click; the print center connects to the bridge on its own.
        page.wait(lambda r: r.get("kind") == "layout" and r["page"] == "/login/", what="login page")
        since = page.click("login", path="/login/")
        greeting = page.wait_log("in", "printerList", since)
        page.wait(lambda r: r.get("kind") == "layout" and r["page"] == "/print-center/"
                  and not r["rects"]["print"]["disabled"], since, what="print button enabled")
        greeting_mark = since
        self.assertEqual(greeting["view"]["connection"], "已连接")
        self.assertEqual(sorted(greeting["view"]["printers"]), sorted(cups.queues))

        with self.subTest("the options offered are the chosen printer's capabilities"):
            caps = self.capabilities_shown(page, target, greeting_mark)
            self.assertFalse(caps["duplex"])
            self.assertEqual(caps["trays"], [])

        with self.subTest("print the receipt on the chosen cups-pdf queue and follow the job"):
            since = page.click("print")
            sent = page.wait_log("out", "printPdf", since)
            request = json.loads(sent["entry"]["text"])["data"]
            self.assertEqual(request["printerOptions"]["printer"], target)
            self.assertEqual(request["printerOptions"]["paperSize"], "80x200mm")
            self.assertNotIn("duplex", request["printerOptions"])
            self.assertNotIn("tray", request["printerOptions"])
            self.assertIs(request["track"], True)
            reply = page.wait_log("in", PRINT_REPLIES, since, timeout=90)
            self.assertEqual(reply["entry"]["type"], "printSuccess", reply["entry"]["text"])
            self.assertIn("打印成功", reply["view"]["printResult"])
            job = self.wait_job(page, request["requestId"], lambda j: j["final"], since)
            self.assertEqual(job["state"], "completed", job)
            self.assertEqual(job["steps"][-1]["state"], "completed")
            life = ["queued", "held", "printing", "completed"]
            ranks = [life.index(s["state"]) for s in job["steps"]]
            self.assertEqual(ranks, sorted(ranks), job["steps"])
            self.assertTrue(all(re.fullmatch(r"\d\d:\d\d:\d\d\.\d{3}", s["time"]) for s in job["steps"]))
            self.assertFalse(job["cancelable"], "a final job has no Cancel button")
            out = harness.wait_for(lambda: cups.output_pdfs(target), timeout=60, what="cups-pdf output")
            size = harness.wait_for(lambda: pdf_page_size(out[0]), timeout=30, what="complete output PDF")
            self.assertAlmostEqual(size[0], RECEIPT_PTS[0], delta=1.5)
            self.assertAlmostEqual(size[1], RECEIPT_PTS[1], delta=1.5)
            self.assertEqual(cups.output_pdfs(cups.env["MERIVANE_CUPS_DEFAULT"]), [])
            self.assertEqual(job["jobId"], int(re.search(r"job_(\d+)", out[0]).group(1)))

        with self.subTest("another printer offers its own options; a job on a stopped queue is held and canceled"):
            since = page.click(f"choose:{HELD_QUEUE}")
            caps = self.capabilities_shown(page, HELD_QUEUE, since)
            self.assertTrue(caps["duplex"])
            self.assertEqual(len(caps["trays"]), 2, caps["trays"])
            since = page.click("print")
            sent = page.wait_log("out", "printPdf", since)
            request = json.loads(sent["entry"]["text"])["data"]
            self.assertEqual(request["printerOptions"]["printer"], HELD_QUEUE)
            self.assertEqual(request["printerOptions"]["duplex"], "none")
            reply = page.wait_log("in", PRINT_REPLIES, since, timeout=90)
            self.assertEqual(reply["entry"]["type"], "printSuccess", reply["entry"]["text"])
            job = self.wait_job(page, request["requestId"], lambda j: j["state"] == "held", since)
            self.assertIn("job-hold-until-specified", job["steps"][-1]["reason"])
            # Released onto a stopped queue: still held, and the printer says why.
            cups.command("cupsdisable", HELD_QUEUE)
            cups.command("lp", "-i", str(job["jobId"]), "-H", "resume")
            job = self.wait_job(page, request["requestId"], lambda j: j["state"] == "held"
                                and "paused" in j["steps"][-1]["reason"], since)
            self.assertTrue(job["cancelable"], job)
            since = page.click(f"cancel:{request['requestId']}")
            cancel = page.wait_log("out", "cancelPrintJob", since)
            self.assertEqual(json.loads(cancel["entry"]["text"]), {"type": "cancelPrintJob", "data": {"jobId": job["jobId"]}})
            job = self.wait_job(page, request["requestId"], lambda j: j["final"], since)
            self.assertEqual(job["state"], "canceled", job)
            self.assertEqual([s["state"] for s in job["steps"]][-1], "canceled")
            self.assertNotIn(f"{HELD_QUEUE}-{job['jobId']} ", cups.command("lpstat", "-o", HELD_QUEUE))
            cups.command("cupsenable", HELD_QUEUE)

        folder = os.path.join(harness.private_base(client.env), "taviroprint")
        with self.subTest("folder size counts the files directly in the print folder"):
            with open(os.path.join(folder, "jobtemp.pdf"), "rb") as f, open(RECEIPT, "rb") as g:
                self.assertEqual(f.read(), g.read())
            with open(os.path.join(folder, "extra.bin"), "wb") as f:
                f.write(b"x" * 1000)
            os.makedirs(os.path.join(folder, "sub"))
            with open(os.path.join(folder, "sub", "inner.bin"), "wb") as f:
                f.write(b"y" * 5000)
            expected = os.path.getsize(RECEIPT) + 1000
            since = page.click("folder-size")
            reply = page.wait_log("in", ("getDirectorySize", "error"), since)
            self.assertEqual(reply["entry"]["text"], f'{{"data":{expected},"type":"getDirectorySize"}}')
            self.assertIn(f"{expected:,} 字节", reply["view"]["folderResult"])

        with self.subTest("clear empties the print folder"):
            since = page.click("clear-folder")
            reply = page.wait_log("in", ("clearDirectory", "error"), since)
            self.assertEqual(reply["entry"]["text"], '{"type":"clearDirectory"}')
            self.assertIn("已清空", reply["view"]["folderResult"])
            self.assertEqual(os.listdir(folder), [])
            since = page.click("folder-size")
            reply = page.wait_log("in", ("getDirectorySize", "error"), since)
            self.assertEqual(reply["entry"]["text"], '{"data":0,"type":"getDirectorySize"}')
            self.assertIn("taviroprint 当前大小：0 字节", reply["view"]["folderResult"])

        with self.subTest("update shows checking, then latest"):
            since = page.click("update")
            latest = page.wait(lambda r: r.get("kind") == "log" and r["entry"]["type"] == "updaterStatus"
                               and '"latest"' in r["entry"]["text"], since, timeout=60, what="latest")
            statuses = sorted((r for r in page.reports[since:] if r.get("kind") == "log"
                               and r["entry"]["type"] == "updaterStatus"), key=lambda r: r["seq"])
            self.assertEqual([r["entry"]["text"] for r in statuses], [
                '{"data":"checking","message":"正在检查更新…","type":"updaterStatus"}',
                '{"data":"latest","message":"当前已是最新版本","type":"updaterStatus"}'])
            self.assertEqual(latest["view"]["updateMessage"], "当前已是最新版本")
            self.assertEqual(latest["view"]["updateState"], "已是最新")

        with self.subTest("clear cache"):
            since = page.click("clear-cache")
            reply = page.wait_log("in", "clearCacheSuccess", since)
            self.assertIn("浏览器缓存已清除", reply["view"]["cacheResult"])

        with self.subTest("the page command lists the same printers"):
            since = page.click("get-printers")
            reply = page.wait_log("in", "get_printers", since)
            self.assertFalse(reply["entry"]["bad"], reply["entry"]["text"])
            self.assertEqual(sorted(reply["view"]["printers"]), sorted(cups.queues))

        # Nothing the page could not match to a request, and no failure on the way.
        bad = [r["entry"] for r in page.reports if r.get("kind") == "log" and r["entry"]["bad"]]
        self.assertEqual(bad, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
