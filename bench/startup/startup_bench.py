#!/usr/bin/env python3
"""Start-up benchmark: time from process start to the main page's load event, and resident
memory (the program and its web processes) right after it, for the client and for a minimal
WebKitGTK window program on the same page. Runs both alternately and prints medians.

Usage: startup_bench.py BUILD_DIR [ROUNDS]"""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import harness  # noqa: E402

PAGE = harness.REPORT_JS + """
<h1>Merivane CRM</h1><p>start-up benchmark page</p>
<script>window.addEventListener('load', function () { report({kind: 'loaded'}); });</script>
"""


def tree_rss_kib(pid):
    """Resident memory of a process and all its descendants, in KiB."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        todo.extend(children.get(p, []))
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def measure(site, display, argv):
    client = harness.Client(argv[0], display)
    while not site.reports.empty():
        site.reports.get_nowait()
    start = time.monotonic()
    with subprocess.Popen(argv, env=client.env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL) as proc:
        try:
            site.next_report(timeout=60, match=lambda r: r.get("kind") == "loaded")
            elapsed = time.monotonic() - start
            time.sleep(0.5)  # let the web process settle after the load event
            rss = tree_rss_kib(proc.pid)
        finally:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
    return elapsed, rss


def main():
    build = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    ours = os.path.join(build, "src", "app", "merivane")
    floor = os.path.join(build, "bench", "startup", "startup_floor")
    url = f"{harness.CRM_ORIGIN}/login/"
    results = {"client": [], "floor": []}
    with harness.Xvfb() as x, harness.CrmSite({"/login/": PAGE}) as site:
        measure(site, x.display, [floor, url])  # warm the file cache
        for _ in range(rounds):
            results["client"].append(measure(site, x.display, [ours]))
            results["floor"].append(measure(site, x.display, [floor, url]))
    t = {k: statistics.median(v[0] for v in vals) for k, vals in results.items()}
    m = {k: statistics.median(v[1] for v in vals) for k, vals in results.items()}
    print(f"start-up ({rounds} rounds, medians)")
    print(f"| measure | client | floor | ratio |")
    print(f"|---|---|---|---|")
    print(f"| start to load event (ms) | {t['client']*1000:.0f} | {t['floor']*1000:.0f} | {t['client']/t['floor']:.2f} |")
    print(f"| resident memory after load (MiB) | {m['client']/1024:.1f} | {m['floor']/1024:.1f} | {m['client']/m['floor']:.2f} |")


if __name__ == "__main__":
    main()
