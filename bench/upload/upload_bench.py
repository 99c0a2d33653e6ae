"""See run.sh. Files live in a temporary directory that is removed at the end."""
import glob
import json
import os
import re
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

    p, plain_s, plain_rss = push()
    if p.returncode != 0:
        sys.exit("plain push failed: " + p.stdout[-2000:])
    _, chunks, chunk = workers_and_chunk()
    chunk = int(chunk)
    p, e2ee_s, e2ee_rss = push("--e2ee")
    if p.returncode != 0:
        sys.exit("encrypted push failed: " + p.stdout[-2000:])

    # The peer: the same upload announced by qvn (paused after its first chunk), its remaining chunks
    # sent by curl -T with as many at once as qvn used.
    free = int(re.search(r"MemAvailable:\s+(\d+)", open("/proc/meminfo").read()).group(1)) / (1 << 20)
    workers = max(2, min(8, int(free * 0.5 / (chunk / (1 << 30)))))
    workers = min(workers, max(1, (384 * MIB) // chunk))
    queue = max(3, workers + 2)
    p, _, _ = push("--pause", "1", UPLOAD_CONCURRENCY="1")
    state = json.load(open(glob.glob(os.path.join(store, "resume", "*.json"))[0]))
    todo = [k for k in range(1, state["totalChunks"] + 1) if str(k) not in state["results"]]
    parts = os.path.join(lab.work, "parts")
    os.makedirs(parts)
    subprocess.run(["split", "-b", str(chunk), "-a", "5", "-d", big, os.path.join(parts, "p")], check=True)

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
    curl_s = time.monotonic() - started
    if any(c != "200" for c in codes):
        sys.exit(f"curl chunks failed: {sorted(set(codes))}")
    curl_bytes = sum(min(chunk, SIZE - (k - 1) * chunk) for k in todo)

    mib = SIZE / MIB
    plain_rate, e2ee_rate, curl_rate = mib / plain_s, mib / e2ee_s, curl_bytes / MIB / curl_s
    bound = (queue + workers) * chunk
    print(f"file {mib:.0f} MiB, chunk {chunk // MIB} MiB, {chunks} chunks, {workers} workers, queue {queue}")
    print(f"qvn push (whole run: announce..readiness): {plain_s:.2f} s, {plain_rate:.0f} MiB/s")
    print(f"curl -T of the chunks, {workers} at once:   {curl_s:.2f} s, {curl_rate:.0f} MiB/s")
    print(f"ratio qvn/curl, whole run: {plain_rate / curl_rate:.2f}x (aim >= 0.9)")
    print(f"qvn chunk phase alone: {transfer[()]:.2f} s, {mib / transfer[()]:.0f} MiB/s; ratio qvn/curl, chunks: "
          f"{mib / transfer[()] / curl_rate:.2f}x")
    print(f"qvn push peak RSS: {plain_rss / MIB:.0f} MiB; bound (queue + workers) x chunk = {bound / MIB:.0f} MiB "
          f"plus a constant; encrypted: {e2ee_rss / MIB:.0f} MiB")
    print(f"encrypted push: {e2ee_s:.2f} s, {e2ee_rate:.0f} MiB/s; ratio e2ee/plain: {e2ee_rate / plain_rate:.2f}x "
          "(aim >= 0.8)")
finally:
    sink.stop()
    lab.cleanup()
