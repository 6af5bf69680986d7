#!/usr/bin/python3
"""Printing benchmark driver (bench/printing/run.sh): printing_bench.py BENCH_BINARY ROUNDS

1. Download: a 1 GiB file from a loopback HTTP server (sendfile, so the server is not the
   bottleneck) fetched by the client's download step and by `curl -o`, side by side; median
   of the rounds. Peak resident memory of whole runs for a 10 MB and a 1 GiB file.
2. Print: a 1 MB PDF printed through handle_print_pdf (the function the bridge runs for a
   "printPdf" request; driven directly, no WebSocket) on a private cups-pdf queue, against
   `lp` submitting the same local file, and against `curl -o` and then `lp` of what it
   fetched (the whole request done by hand); the download time of the same file is measured
   apart.
3. Capabilities of the queue, first and from the cache, against `lpstat -l -p`.
4. The bridge's greeting (the printer list every new connection gets) from the private
   scheduler with its two queues and with 500, and with no scheduler while 1,200 other loopback
   connections are open and while none are (bridge_handshake_cost, with the account check).
"""
import http.server
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "..", "tests", "support")
GIB = 1024 * 1024 * 1024


class FileHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = None

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = os.path.join(self.root, os.path.basename(self.path))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/pdf")
        self.send_header("Content-Length", str(os.path.getsize(path)))
        self.end_headers()
        with open(path, "rb") as f:
            self.connection.sendfile(f)


class Server(http.server.ThreadingHTTPServer):
    # 200 prints fetch their documents at once; the default backlog of 5 would leave most of
    # them waiting on connection retries.
    request_queue_size = 512


def write_file(path, size):
    piece = (b"%PDF-1.4 benchmark filler\n" * 40000)[: 1 << 20]
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(piece))
            f.write(piece[:n])
            left -= n


def timed(argv, env=None):
    """Runs a command; returns (seconds, peak resident KiB, stdout)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out = proc.stdout.read()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed: {err.decode(errors='replace')}")
    return seconds, usage.ru_maxrss, out.decode()


def greeting_ms(handshake_cost, env, idle=0, per_round=20, rounds=5):
    """Connect-to-greeting p50 (ms) of the bridge with the account check."""
    _, _, text = timed([handshake_cost, str(per_round), str(rounds), str(idle)], env)
    for line in text.splitlines():
        if line.startswith("| connect to greeting, p50 |"):
            return float(line.split("|")[2]) / 1000
    raise RuntimeError("no greeting figure in:\n" + text)


def add_queues(cups_env, queue, count):
    """Adds queues like `queue` (same device and driver) until the scheduler has `count`."""
    ppd = os.path.join(cups_env["MERIVANE_CUPS_DIR"], "etc", "merivane-pdf.ppd")
    device = subprocess.run(["lpstat", "-v", queue], env=cups_env, capture_output=True,
                            text=True, check=True).stdout.split(": ", 1)[1].strip()
    have = len(subprocess.run(["lpstat", "-e"], env=cups_env, capture_output=True, text=True,
                              check=True).stdout.split())
    for i in range(have, count):
        argv = ["lpadmin", "-p", f"bench_queue_{i:04d}", "-E", "-v", device]
        argv += ["-P", ppd] if os.path.exists(ppd) else ["-m", "raw"]
        subprocess.run(argv, env=cups_env, capture_output=True, check=True)


def main():
    binary, rounds = sys.argv[1], int(sys.argv[2])
    handshake_cost = os.path.join(os.path.dirname(binary), "..", "bridge", "bridge_handshake_cost")
    work = tempfile.mkdtemp(prefix="merivane-bench-printing.")
    os.chmod(work, 0o755)
    env = dict(os.environ, TMPDIR=os.path.join(work, "tmp"), HOME=os.path.join(work, "home"))
    for d in ("tmp", "home", "files", "out"):
        os.makedirs(os.path.join(work, d))
    cupsd_dir = os.path.join(work, "cupsd")
    server = None
    try:
        files = os.path.join(work, "files")
        write_file(os.path.join(files, "big.bin"), GIB)
        write_file(os.path.join(files, "small.bin"), 10_000_000)
        FileHandler.root = files
        server = Server(("127.0.0.1", 0), FileHandler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        base = f"http://127.0.0.1:{server.server_address[1]}/"
        out = os.path.join(work, "out", "dl.pdf")

        ours, theirs = [], []
        for _ in range(rounds):
            for runs, argv in ((ours, [binary, "download", base + "big.bin", out]),
                               (theirs, ["curl", "-s", "-o", out, base + "big.bin"])):
                seconds, _, _ = timed(argv, env)
                if os.path.getsize(out) != GIB:
                    raise RuntimeError("incomplete download")
                os.remove(out)
                runs.append(seconds)
        ours_s, curl_s = statistics.median(ours), statistics.median(theirs)

        peaks = {}
        for name, size in (("small.bin", "10 MB"), ("big.bin", "1 GiB")):
            _, _, text = timed([binary, "download", base + name, out], env)
            peaks[size] = int(text.strip().split("=")[1])
            _, curl_peak, _ = timed(["curl", "-s", "-o", out, base + name], env)
            peaks["curl " + size] = curl_peak
            os.remove(out)

        print(f"Download of 1 GiB over loopback, median of {rounds} rounds (client run directly, no bridge)")
        print()
        print("| measure | client | curl -o | ratio |")
        print("|---|---|---|---|")
        print(f"| download 1 GiB, MiB/s | {1024 / ours_s:.0f} | {1024 / curl_s:.0f} | "
              f"{curl_s / ours_s:.2f} (goal >= 0.95) |")
        print(f"| peak RSS, 10 MB download, MiB | {peaks['10 MB'] / 1024:.1f} | "
              f"{peaks['curl 10 MB'] / 1024:.1f} | |")
        print(f"| peak RSS, 1 GiB download, MiB | {peaks['1 GiB'] / 1024:.1f} | "
              f"{peaks['curl 1 GiB'] / 1024:.1f} | {peaks['1 GiB'] / peaks['10 MB']:.2f} (1 GiB / 10 MB) |")
        print()

        # Printing on a private scheduler.
        started = subprocess.run([os.path.join(SUPPORT, "cupsd.sh"), "start", cupsd_dir, str(os.getpid())],
                                 check=True, capture_output=True, text=True).stdout
        cups_env = dict(env)
        for line in started.splitlines():
            key, _, value = line.partition("=")
            cups_env[key] = value.replace("\\ ", " ")
        queue = cups_env["MERIVANE_CUPS_DEFAULT"]
        pdf = os.path.join(files, "doc.pdf")
        subprocess.run(["/usr/bin/python3", os.path.join(SUPPORT, "make_pdf.py"), pdf,
                        "--pages", "2", "--pad", "1000000"], check=True)

        def drain():
            while subprocess.run(["lpstat", "-o", queue], env=cups_env, capture_output=True,
                                 text=True).stdout.strip():
                time.sleep(0.05)

        # The client, `lp` and `curl -o` then `lp` take turns round by round, so that a slow
        # moment of the machine does not fall on one side only.
        client_proc = subprocess.Popen([binary, "print", base + "doc.pdf", queue, str(rounds)],
                                       env=cups_env, stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True)
        client, lp, by_hand = [], [], []
        fetched = os.path.join(work, "out", "fetched.pdf")
        for _ in range(rounds):
            client_proc.stdin.write("\n")
            client_proc.stdin.flush()
            line = client_proc.stdout.readline()
            if not line:
                raise RuntimeError("the client's print round failed")
            client.append(dict(kv.split("=") for kv in line.split()))
            seconds, _, _ = timed(["lp", "-d", queue, pdf], cups_env)
            lp.append(seconds)
            drain()
            # The whole request by hand: fetch the document, then hand it to the queue.
            curl_s, _, _ = timed(["curl", "-s", "-o", fetched, base + "doc.pdf"], cups_env)
            lp_of_it, _, _ = timed(["lp", "-d", queue, fetched], cups_env)
            by_hand.append(curl_s + lp_of_it)
            os.remove(fetched)
            drain()
        client_proc.stdin.close()
        if client_proc.wait() != 0:
            raise RuntimeError("the client's print rounds failed")
        print_s = statistics.median(float(r["print_s"]) for r in client)
        download_s = statistics.median(float(r["download_s"]) for r in client)
        lp_s = statistics.median(lp)
        by_hand_s = statistics.median(by_hand)
        size_mb = os.path.getsize(pdf) / 1e6
        print(f"Print of a {size_mb:.1f} MB PDF on a private cups-pdf queue, median of {rounds} rounds "
              "(request to reply, handle_print_pdf driven directly, no bridge; rounds taking turns with lp)")
        print()
        print("| measure | client | lp | ratio |")
        print("|---|---|---|---|")
        print(f"| request to printSuccess, ms | {print_s * 1000:.1f} | {lp_s * 1000:.1f} | "
              f"{print_s / lp_s:.2f} |")
        print(f"| request to printSuccess against `curl -o` then `lp`, ms | {print_s * 1000:.1f} | "
              f"{by_hand_s * 1000:.1f} | {print_s / by_hand_s:.2f} (goal <= 1.1) |")
        print(f"| of which download, ms | {download_s * 1000:.1f} | | |")
        print(f"| print step without download, ms | {(print_s - download_s) * 1000:.1f} | "
              f"{lp_s * 1000:.1f} | {(print_s - download_s) / lp_s:.2f} (goal <= 1.1) |")

        # Capabilities of the same queue: with an empty cache and from the cache.
        _, _, text = timed([binary, "capabilities", queue, str(rounds * 4)], cups_env)
        caps = [dict(kv.split("=") for kv in line.split()) for line in text.splitlines()]
        first_s = statistics.median(float(r["first_s"]) for r in caps)
        cached_s = statistics.median(float(r["cached_s"]) for r in caps)
        lpstat = []
        for _ in range(rounds * 4):
            seconds, _, _ = timed(["lpstat", "-l", "-p", queue], cups_env)
            lpstat.append(seconds)
        lpstat_s = statistics.median(lpstat)
        print()
        print(f"Capabilities of the same queue ({caps[0]['media']} media), median of {rounds * 4} "
              "rounds (printer_capabilities called directly, no bridge)")
        print()
        print("| measure | client | lpstat -l -p | ratio |")
        print("|---|---|---|---|")
        print(f"| capabilities, first (empty cache), ms | {first_s * 1000:.2f} | "
              f"{lpstat_s * 1000:.2f} | {first_s / lpstat_s:.2f} |")
        print(f"| capabilities, cached, ms | {cached_s * 1000:.2f} | {lpstat_s * 1000:.2f} | "
              f"{cached_s / lpstat_s:.2f} |")

        # The greeting: from this scheduler with few and with many queues, and with no
        # scheduler while other connections are open.
        cups_bench_env = dict(cups_env, MERIVANE_BENCH_CUPS_SERVER=cups_env["CUPS_SERVER"])
        queues_now = len(subprocess.run(["lpstat", "-e"], env=cups_env, capture_output=True,
                                        text=True, check=True).stdout.split())
        few_ms = greeting_ms(handshake_cost, cups_bench_env)
        started_adding = time.monotonic()
        add_queues(cups_env, queue, 500)
        added_s = time.monotonic() - started_adding
        many_ms = greeting_ms(handshake_cost, cups_bench_env)
        _, _, listed = timed(["lpstat", "-e"], cups_env)
        lpstat_many = statistics.median(
            timed(["lpstat", "-e"], cups_env)[0] for _ in range(rounds))
        no_cups_env = {k: v for k, v in env.items() if k != "MERIVANE_BENCH_CUPS_SERVER"}
        quiet_ms = greeting_ms(handshake_cost, no_cups_env, per_round=200)
        busy_ms = greeting_ms(handshake_cost, no_cups_env, idle=1200, per_round=200)
        print()
        print(f"The bridge's greeting, connect to greeting p50 with the account check (5 rounds; "
              f"{len(listed.split())} queues made in {added_s:.1f} s)")
        print()
        print("| measure | ms |")
        print("|---|---|")
        print(f"| greeting, {queues_now} queues | {few_ms:.2f} |")
        print(f"| greeting, {len(listed.split())} queues | {many_ms:.2f} |")
        print(f"| `lpstat -e` with {len(listed.split())} queues | {lpstat_many * 1000:.2f} |")
        print(f"| greeting, no scheduler, no other connection open | {quiet_ms:.2f} |")
        print(f"| greeting, no scheduler, 1,200 other connections open | {busy_ms:.2f} |")

        # 200 followed prints at once on a queue that holds every job until released.
        subprocess.run(["lpadmin", "-p", queue, "-o", "job-hold-until-default=indefinite"],
                       env=cups_env, check=True)
        try:
            track = subprocess.run([binary, "track", base + "doc.pdf", queue, "200"],
                                   env=cups_env, capture_output=True, text=True, check=True)
            text = track.stdout
            # Prints that were refused say so, with the first refusal's text.
            for line in track.stderr.splitlines()[:2]:
                print(line)
        finally:
            subprocess.run(["cancel", "-a", queue], env=cups_env)
            subprocess.run(["lpadmin", "-p", queue, "-o", "job-hold-until-default=no-hold"],
                           env=cups_env)
        usage = {line.split()[0]: dict(kv.split("=") for kv in line.split()[1:])
                 for line in text.splitlines() if line.startswith(("before ", "held "))}
        finals = [float(line.split("=")[1]) for line in text.splitlines()
                  if line.startswith("final_to_message_ms=")]
        print()
        print("200 followed prints at once on a queue that holds its jobs (printing_bench track)")
        print()
        print("| measure | before | 200 jobs held | per job |")
        print("|---|---|---|---|")
        for key, name, scale in (("rss_kib", "resident memory (MiB)", 1024),
                                 ("threads", "threads", 1), ("open_files", "open files", 1)):
            before, held = float(usage["before"][key]), float(usage["held"][key])
            print(f"| {name} | {before / scale:.1f} | {held / scale:.1f} | "
                  f"{(held - before) / 200 / scale:.3f} |")
        print(f"| jobs followed | {usage['before']['jobs']} | {usage['held']['jobs']} | |")
        print(f"| `cancel` to our \"canceled\" message, median of {len(finals)} (ms) | | "
              f"{statistics.median(finals):.0f} | |")
    finally:
        if server:
            server.shutdown()
        subprocess.run([os.path.join(SUPPORT, "cupsd.sh"), "stop", cupsd_dir],
                       capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
