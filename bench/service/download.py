#!/usr/bin/env python3
"""Downloads one uploaded item of random bytes (BENCH_SIZE_MIB, default 2048) with curl from
qvn-service and from nginx (sendfile on) serving the very file the service stored, in interleaved
pairs (the order alternating), and prints each pair's throughputs and ratio, the medians, the load,
and the service's RSS before, during and after the downloads. The item is uploaded first through
the service's PUT chunk route, read from a file in /tmp chunk by chunk."""
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.environ["QVN_SOURCE_ROOT"], "tests", "service"))
import service_test as t  # noqa: E402
import upload_test as u  # noqa: E402

SIZE = int(os.environ.get("BENCH_SIZE_MIB", "2048")) << 20
RUNS = int(os.environ.get("BENCH_RUNS", "5"))
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def put_chunks(up, path, workers=4):
    """Sends every chunk of the file with PUT; the service computes and returns the checksums."""
    size = up.reply["chunkSize"]
    host, port = up.base.split("//")[1].split(":")
    todo = list(range(1, up.reply["totalChunks"] + 1))
    lock = threading.Lock()
    errors = []

    def worker():
        conn = http.client.HTTPConnection(host, int(port), timeout=120)
        with open(path, "rb") as f:
            while True:
                with lock:
                    if not todo:
                        return
                    k = todo.pop(0)
                f.seek((k - 1) * size)
                data = f.read(size)
                conn.request("PUT", "/" + up.reply["endpoints"][k - 1], data,
                             {"X-Upload-Context": up.context, "Content-Type": "application/octet-stream"})
                r = conn.getresponse()
                body = r.read()
                if r.status != 200:
                    errors.append(f"chunk {k}: {r.status} {body[:200]!r}")
                    return
                up.replies[k] = json.loads(body)

    threads = [threading.Thread(target=worker) for _ in range(workers)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    if errors:
        raise RuntimeError("; ".join(errors))


def speed(url):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download}", url], capture_output=True,
                         text=True, timeout=600, check=True)
    return float(out.stdout) / (1 << 20)


def main():
    work = tempfile.mkdtemp(prefix="qvn-bench-svc-download-", dir="/tmp")
    os.chmod(work, 0o755)
    world = None
    nginx = None
    try:
        source = os.path.join(work, "big.bin")
        with open(source, "wb") as f:  # random, non-sparse bytes
            left = SIZE
            while left:
                n = min(left, 64 << 20)
                f.write(os.urandom(n))
                left -= n
        world = t.World(smtp=True, extra=("--log-level", "warn", "--chunk-method", "put",
                                          "--max-item-size", f"{SIZE}", "--quota", f"{SIZE}"))
        u.ITEM_BASE["base"] = world.svc.base
        account = u.Account(world, "bench@example.org")

        up = u.Upload.__new__(u.Upload)
        up.account, up.name, up.t, up.e2ee, up.replies = account, "big.bin", "6 hours", False, {}
        up.uid, up.base = "benchup1", world.svc.base
        query = {"t": up.t, "uid": up.uid, "size": SIZE, "serialNumber": account.serial, "filename": up.name,
                 "e2ee": "False", "mode": "push"}
        _, up.reply = account.signed("/api/upload", query)
        if not up.reply.get("success"):
            raise RuntimeError(f"announcement refused: {up.reply}")
        up.context = up.reply["context"]
        began = time.perf_counter()
        put_chunks(up, source)
        upload_seconds = time.perf_counter() - began
        commit_body = {"uid": up.uid, "serialNumber": account.serial, "context": up.context,
                       "uploadResponses": [up.replies[k] for k in sorted(up.replies)]}
        status, _, body = u.http("POST", up.base + "/upload/commit", json.dumps(commit_body).encode(),
                                 {"Content-Type": "application/json"})
        if status != 200:
            raise RuntimeError(f"commit {status} {body[:200]!r}")
        _, end = account.signed("/api/upload/end", {"t": up.t, "uid": up.uid, "size": SIZE,
                                                     "serialNumber": account.serial, "filename": up.name,
                                                     "context": up.context, "mode": "push"})
        _, _, valid = u.http("GET", up.base + "/api/upload/valid?" + urllib.parse.urlencode(
            {"uid": up.uid, "serialNumber": account.serial, "size": SIZE, "context": up.context}))
        if b'"ok"' not in valid:
            raise RuntimeError(f"not ready: {valid[:200]!r}")
        item = u.item_url(end["link"]) + "/download"
        stored = os.path.join(world.svc.data_dir, "items", up.uid)
        os.remove(source)

        # nginx serves the very file the service stored.
        nginx_dir = os.path.join(work, "nginx")
        share = os.path.join(work, "share")
        os.makedirs(nginx_dir)
        os.makedirs(share)
        os.chmod(share, 0o755)
        os.link(stored, os.path.join(share, "big.bin"))
        os.chmod(stored, 0o644)
        port = free_port()
        with open(os.path.join(nginx_dir, "nginx.conf"), "w") as f:
            f.write(f"""daemon off;
worker_processes 1;
pid {nginx_dir}/nginx.pid;
error_log {nginx_dir}/error.log;
events {{ worker_connections 64; }}
http {{
  sendfile on;
  tcp_nopush on;
  access_log off;
  client_body_temp_path {nginx_dir};
  proxy_temp_path {nginx_dir};
  fastcgi_temp_path {nginx_dir};
  uwsgi_temp_path {nginx_dir};
  scgi_temp_path {nginx_dir};
  server {{ listen 127.0.0.1:{port}; root {share}; }}
}}
""")
        nginx = subprocess.Popen([NGINX, "-c", os.path.join(nginx_dir, "nginx.conf"), "-p", nginx_dir])
        peer = f"http://127.0.0.1:{port}/big.bin"
        for _ in range(200):
            if subprocess.run(["curl", "-s", "-o", "/dev/null", "-r", "0-0", peer]).returncode == 0:
                break
            time.sleep(0.05)
        with open(stored, "rb") as f:  # both read from the page cache
            while f.read(64 << 20):
                pass

        pid = world.svc.proc.pid
        rss_before = status_kib(pid, "VmRSS")
        samples = []
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                samples.append(status_kib(pid, "VmRSS"))
                time.sleep(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        pairs = []
        for i in range(RUNS):
            if i % 2 == 0:
                ours = speed(item)
                theirs = speed(peer)
            else:
                theirs = speed(peer)
                ours = speed(item)
            pairs.append((ours, theirs))
        sampling.set()
        sampler.join()
        print(f"bench/service download: {SIZE >> 20} MiB item, uploaded with PUT in {upload_seconds:.1f} s "
              f"({(SIZE >> 20) / upload_seconds:.0f} MiB/s, {up.reply['totalChunks']} chunks of "
              f"{up.reply['chunkSize'] >> 20} MiB)")
        for i, (o, p) in enumerate(pairs, 1):
            print(f"  pair {i}: qvn-service {o:.0f} MiB/s, nginx {p:.0f} MiB/s, ratio {o / p:.2f}")
        print(f"  median: qvn-service {statistics.median(o for o, _ in pairs):.0f} MiB/s, nginx "
              f"{statistics.median(p for _, p in pairs):.0f} MiB/s, ratio (qvn-service/nginx) "
              f"{statistics.median(o / p for o, p in pairs):.2f}x over {len(pairs)} pairs")
        print(f"  qvn-service RSS: {rss_before / 1024:.1f} MiB before, {max(samples) / 1024:.1f} MiB at most during, "
              f"{status_kib(pid, 'VmRSS') / 1024:.1f} MiB after; peak over its life (VmHWM) "
              f"{status_kib(pid, 'VmHWM') / 1024:.1f} MiB")
        print(f"  load: {open('/proc/loadavg').read().split()[:3]} ({os.cpu_count()} cpus)")
    finally:
        if nginx:
            nginx.terminate()
            nginx.wait(10)
        if world:
            world.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
