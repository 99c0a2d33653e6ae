"""See run.sh. Files live in a temporary directory that is removed at the end."""
import glob
import json
import os
import re
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.environ["QVN_SOURCE_ROOT"], "tests", "support"))
import qvnlab  # noqa: E402
import servicelab  # noqa: E402

QVN = os.environ["QVN_BIN"]
MIB = 1 << 20
SIZE = int(os.environ.get("UPLOAD_BENCH_BYTES", str(2 << 30)))

lab = qvnlab.Lab("bench/upload", "qvn-upload-bench-")
sink = servicelab.MailSink().start()
try:
    svc = servicelab.Service(lab, sink, extra=("--chunk-method", "put", "--max-item-size", "8G", "--quota", "64G"))
    store = os.path.join(lab.work, "store")
    os.makedirs(store)
    env = svc.client_env(store, lab.work)
    login = subprocess.Popen([QVN, "login", "--email", "bench@example.org", "--mode", "cli"], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out, _ = login.communicate(f"{sink.wait_code(1)}\n", timeout=90)
    if login.returncode != 0:
        sys.exit("login failed: " + out)
    big = os.path.join(lab.work, "big.bin")
    subprocess.run(f"head -c {SIZE} /dev/urandom > {big}", shell=True, check=True)

    transfer = {}

    def push(*extra, **more):
        """Runs one upload; the time of its chunk phase (first progress line's predecessor to the last
        chunk) goes into transfer[extra]."""
        started = time.monotonic()
        p = subprocess.Popen(["/usr/bin/time", "-f", "rss_kib=%M", QVN, "--cli", "share", big, "--upload", "6 hours",
                              *extra], env=dict(env, **more), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        lines, begin, end = [], None, None
        for line in p.stdout:
            lines.append(line)
            if begin is None and ("Progress will be shown" in line or "Uploading..." in line):
                begin = time.monotonic()
            if "All chunks uploaded successfully" in line:
                end = time.monotonic()
        err = p.stderr.read()
        p.wait()
        seconds = time.monotonic() - started
        if begin and end:
            transfer[extra] = end - begin
        rss = int(re.search(r"rss_kib=(\d+)", err).group(1)) * 1024
        p.stdout = "".join(lines)
        return p, seconds, rss

    def workers_and_chunk():
        m = re.findall(r"event=upload_announced uid=(\S+) .* chunks=(\d+) chunk_size=(\d+)", qvnlab.read(svc.log))
        return m[-1]

    items = os.path.join(svc.data, "items")

    def forget_items():
        """A measured item is not needed any more; removing it keeps the disk from filling over rounds."""
        for name in os.listdir(items):
            os.unlink(os.path.join(items, name))

    parts = os.path.join(lab.work, "parts")

    def curl_round(chunk):
        """The peer: the same upload announced by qvn (paused after its first chunk), its remaining
        chunks sent by curl -T with as many at once as qvn used. Returns (seconds, bytes)."""
        free = int(re.search(r"MemAvailable:\s+(\d+)", open("/proc/meminfo").read()).group(1)) / (1 << 20)
        workers = max(2, min(8, int(free * 0.5 / (chunk / (1 << 30)))))
        workers = min(workers, max(1, (384 * MIB) // chunk))
        p, _, _ = push("--pause", "1", UPLOAD_CONCURRENCY="1")
        path = glob.glob(os.path.join(store, "resume", "*.json"))[0]
        state = json.load(open(path))
        os.unlink(path)
        todo = [k for k in range(1, state["totalChunks"] + 1) if str(k) not in state["results"]]

        def send(k):
            r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-T",
                                os.path.join(parts, f"p{k - 1:05d}"), "-H", "Content-Type: application/octet-stream",
                                "-H", f"X-Upload-UID: {state['uid']}", "-H", f"X-Upload-Chunk-Index: {k}",
                                "-H", f"X-Upload-Context: {state['serverContext']}",
                                svc.url + "/" + state["uploadEndpoints"][k - 1].lstrip("/")],
                               capture_output=True, text=True)
            return r.stdout

        started = time.monotonic()
        with ThreadPoolExecutor(workers) as pool:
            codes = list(pool.map(send, todo))
        seconds = time.monotonic() - started
        if any(c != "200" for c in codes):
            sys.exit(f"curl chunks failed: {sorted(set(codes))}")
        return seconds, sum(min(chunk, SIZE - (k - 1) * chunk) for k in todo), workers

    # Rounds interleave the three so that a slow spell of the shared disk or CPU hits all of them;
    # the medians are compared.
    rounds = max(1, int(os.environ.get("UPLOAD_BENCH_ROUNDS", "3")))
    plain, e2ee, chunk_phase, curl, rss = [], [], [], [], {"plain": 0, "e2ee": 0}
    chunk = chunks = workers = None
    for r in range(rounds):
        p, seconds, peak = push()
        if p.returncode != 0:
            sys.exit("plain push failed: " + p.stdout[-2000:])
        plain.append(seconds)
        chunk_phase.append(transfer[()])
        rss["plain"] = max(rss["plain"], peak)
        if chunk is None:
            _, chunks, chunk = workers_and_chunk()
            chunk = int(chunk)
            os.makedirs(parts)
            subprocess.run(["split", "-b", str(chunk), "-a", "5", "-d", big, os.path.join(parts, "p")], check=True)
        forget_items()
        p, seconds, peak = push("--e2ee")
        if p.returncode != 0:
            sys.exit("encrypted push failed: " + p.stdout[-2000:])
        e2ee.append(seconds)
        rss["e2ee"] = max(rss["e2ee"], peak)
        forget_items()
        seconds, curl_bytes, workers = curl_round(chunk)
        curl.append(seconds)
        forget_items()

    median = statistics.median
    queue = max(3, workers + 2)
    mib = SIZE / MIB
    plain_rate, e2ee_rate = mib / median(plain), mib / median(e2ee)
    curl_rate, chunk_rate = curl_bytes / MIB / median(curl), mib / median(chunk_phase)
    bound = (queue + workers) * chunk
    print(f"file {mib:.0f} MiB, chunk {chunk // MIB} MiB, {chunks} chunks, {workers} workers, queue {queue}; "
          f"medians of {rounds} interleaved rounds")
    print(f"qvn push (whole run: announce..readiness): {median(plain):.2f} s, {plain_rate:.0f} MiB/s "
          f"(rounds: {', '.join(f'{x:.2f}' for x in plain)})")
    print(f"curl -T of the chunks, {workers} at once:   {median(curl):.2f} s, {curl_rate:.0f} MiB/s "
          f"(rounds: {', '.join(f'{x:.2f}' for x in curl)})")
    print(f"ratio qvn/curl, whole run: {plain_rate / curl_rate:.2f}x (aim >= 0.9)")
    print(f"qvn chunk phase alone: {median(chunk_phase):.2f} s, {chunk_rate:.0f} MiB/s; ratio qvn/curl, chunks: "
          f"{chunk_rate / curl_rate:.2f}x")
    print(f"qvn push peak RSS: {rss['plain'] / MIB:.0f} MiB; bound (queue + workers) x chunk = {bound / MIB:.0f} MiB "
          f"plus a constant; encrypted: {rss['e2ee'] / MIB:.0f} MiB")
    print(f"encrypted push: {median(e2ee):.2f} s, {e2ee_rate:.0f} MiB/s (rounds: {', '.join(f'{x:.2f}' for x in e2ee)}); "
          f"ratio e2ee/plain: {e2ee_rate / plain_rate:.2f}x (aim >= 0.8)")
finally:
    sink.stop()
    lab.cleanup()
