"""Data-channel throughput in one run: Chromium -> Chromium (the peer figure), our sender -> the CLI
receiver (qvn download), and our sender -> headless Chromium through the download page, the page
both as a local Chrome receiver (which the sender paces with a 0.047 s pause per block) and as a
receiver that does not report a local connection (no pause). In BENCH_PAIRS interleaved rounds
(default 3): prints each round's MiB/s and ratios to that round's peer figure, the medians, the load.

Usage: transfer_bench.py SHARE_HOST QVN SOURCE_ROOT MIB
With BENCH_PERF=<file>, the sender is recorded with `perf record -g` during the CLI transfer.
"""
import functools
import http.server
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SHARE_HOST, QVN, ROOT, MIB = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
BROWSER = os.path.join(ROOT, "bench", "webrtc", "browser_bench.mjs")
UID = "AbC123xy"


def static_stand_in():
    """Serves the two scripts the page proxies from the static server (the service-worker sink)."""
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=ROOT))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class ShareHost:
    def __init__(self, directory, static_url):
        env = dict(os.environ, STATIC_SERVER=static_url)
        self.proc = subprocess.Popen([SHARE_HOST, "--dir", directory, "--file", "item.bin", "--uid", UID,
                                      "--base-dir", ROOT, "--log-level", "INFO"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, env=env)
        self.lines = []
        for line in self.proc.stdout:
            if line.startswith("PORT "):
                self.port = int(line.split()[1])
                break
            self.lines.append(line)
        else:
            raise RuntimeError("share host did not start:\n" + "".join(self.lines))
        self.reader = threading.Thread(target=lambda: self.lines.extend(self.proc.stdout), daemon=True)
        self.reader.start()

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=60)
        self.reader.join(timeout=10)
        return "".join(self.lines)


def browser(*args):
    out = subprocess.run(["node", BROWSER, *args], check=True, capture_output=True, text=True, timeout=900)
    return json.loads(out.stdout.strip().splitlines()[-1])


def chromium_to_chromium(size):
    result = browser("b2b", str(size))
    assert result["bytes"] == size, result
    return size / result["seconds"] / 1048576


def to_cli(directory, size, static_url):
    host = ShareHost(directory, static_url)
    perf = None
    if os.environ.get("BENCH_PERF"):
        perf = subprocess.Popen(["perf", "record", "-g", "-o", os.environ["BENCH_PERF"], "-p", str(host.proc.pid)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
    out = os.path.join(directory, "out.bin")
    try:
        t0 = time.time()
        subprocess.run([QVN, "download", "http://127.0.0.1:%d/%s" % (host.port, UID), "-o", out], check=True,
                       capture_output=True)
        seconds = time.time() - t0
    finally:
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait(timeout=120)
        log = host.stop()
    assert "Finish transfer" in log, "the CLI receiver did not get the item over the data channel:\n" + log
    assert os.path.getsize(out) == size
    os.remove(out)
    return size / seconds / 1048576


def to_page(directory, size, static_url, host_name):
    host = ShareHost(directory, static_url)
    try:
        # ?debug=1 makes the page log the bytes it took over the data channel to the console.
        result = browser("page", "http://%s:%d/%s?debug=1" % (host_name, host.port, UID), str(size))
    finally:
        log = host.stop()
    assert result["state"] == "done" and result["bytes"] == size, result
    assert result["viaDataChannel"] == size and "Finish transfer" in log, (result, log)
    local = "(Local)" in log
    return size / result["seconds"] / 1048576, local, result["sink"]


def load():
    return "load: %s (1/5/15 min, %d cpus)" % (" ".join(open("/proc/loadavg").read().split()[:3]), os.cpu_count())


def main():
    size = MIB * 1048576
    rounds = int(os.environ.get("BENCH_PAIRS", "3"))
    directory = tempfile.mkdtemp(prefix="bench-webrtc-")
    static = static_stand_in()
    static_url = "http://127.0.0.1:%d" % static.server_address[1]
    print("%d MiB each, ordered data channel, 256 KiB messages, loopback; %d interleaved rounds" % (MIB, rounds))
    print("peer: Chromium -> Chromium (two peer connections in one page), in each round")
    print(load())
    names = ("cli", "paced", "free")
    rows = []
    try:
        with open(os.path.join(directory, "item.bin"), "wb") as f:
            for _ in range(MIB):
                f.write(os.urandom(1048576))
        for i in range(rounds):
            figures = {}

            def peer():
                figures["b2b"] = chromium_to_chromium(size)

            def ours():
                figures["cli"] = to_cli(directory, size, static_url)
                # At 127.0.0.1 the page reports a local connection: the sender pauses after every block.
                figures["paced"], paced_local, figures["sink"] = to_page(directory, size, static_url, "127.0.0.1")
                # Chromium resolves *.localhost to loopback itself; the page does not call that host local,
                # so the sender streams to it as to any remote Chrome receiver.
                figures["free"], free_local, _ = to_page(directory, size, static_url, "bench.localhost")
                assert paced_local and not free_local, (paced_local, free_local)

            # The order alternates, so that a drift in the machine's load favours neither side.
            for step in ((peer, ours) if i % 2 == 0 else (ours, peer)):
                step()
            rows.append(figures)
            print("  round %d: peer %.1f MiB/s; CLI %.1f (%.2fx), page local/paced %.1f (%.2fx), "
                  "page not local %.1f (%.2fx)" % (i + 1, figures["b2b"], figures["cli"], figures["cli"] / figures["b2b"],
                                                   figures["paced"], figures["paced"] / figures["b2b"],
                                                   figures["free"], figures["free"] / figures["b2b"]), flush=True)
    finally:
        static.shutdown()
        shutil.rmtree(directory, ignore_errors=True)
    median = lambda values: statistics.median(list(values))
    b2b = median(r["b2b"] for r in rows)
    labels = {"cli": "sender -> CLI receiver:                      ",
              "paced": "sender -> Chromium page, local (paced):      ",
              "free": "sender -> Chromium page, not local (no pause):"}
    print("medians over %d rounds:" % rounds)
    print("Chromium -> Chromium (peer):                  %6.1f MiB/s" % b2b)
    for name in names:
        print("%s %6.1f MiB/s   ratio to the peer %.2fx (median of the rounds' ratios)"
              % (labels[name], median(r[name] for r in rows), median(r[name] / r["b2b"] for r in rows)))
    print("(page figures: click to saved file, %s sink; the CLI figure: the whole qvn download run)" % rows[0]["sink"])
    print(load())


if __name__ == "__main__":
    main()
