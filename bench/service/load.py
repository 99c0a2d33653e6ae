#!/usr/bin/env python3
"""Logs one device in, then runs CONCURRENCY threads, each with its own keep-alive connection,
sending ROUNDS signed GETs; reports requests per second, latency percentiles and the service's RSS.
Before the load, the time from a console login of the real qvn (code read from the mail) to its first
signed request (account_probe)."""
import http.client
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.environ["QVN_SOURCE_ROOT"], "tests", "service"))
import service_test as t  # noqa: E402

CONCURRENCY = int(os.environ.get("CONCURRENCY", "200"))
ROUNDS = int(os.environ.get("ROUNDS", "10"))


def rss_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def login_to_signed_request(world):
    """Seconds from starting `qvn login --mode cli` to the reply of the first signed request."""
    build = os.environ["QVN_BINARY_DIR"]
    email = "first@example.org"
    with tempfile.TemporaryDirectory(prefix="qvn-bench-home-") as home:
        env = {k: v for k, v in os.environ.items() if k not in ("DISABLE_ADDONS", "TRANSFER_CHUNK_SIZE")}
        env.update({"FILESHARE_TEST": world.svc.base, "QVN_ENDORSEMENT_KEY": world.svc.endorsement_public(),
                    "QVN_STORAGE_LOCATION": home, "HOME": home, "DISPLAY": "", "WAYLAND_DISPLAY": "",
                    "DISABLE_ADDONS": "GUI"})
        began = time.perf_counter()
        login = subprocess.Popen([os.path.join(build, "qvn"), "login", "--email", email, "--mode", "cli"], env=env,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        code = world.sink.wait_code(email)
        out, _ = login.communicate(f"{code}\n", timeout=120)
        if login.returncode != 0:
            raise RuntimeError(f"qvn login failed ({login.returncode}): {out}")
        probe = subprocess.run([os.path.join(build, "tests", "addons", "Features", "account_probe"), "signed"], env=env,
                               capture_output=True, text=True, timeout=120)
        elapsed = time.perf_counter() - began
        if probe.returncode != 0 or "reply=" not in probe.stdout:
            raise RuntimeError(f"signed request failed ({probe.returncode}): {probe.stdout} {probe.stderr[-500:]}")
        return elapsed


def main():
    world = t.World(smtp=True, extra=("--log-level", "warn"))
    try:
        first_request = login_to_signed_request(world)
        device = t.Device()
        login = t.cli_login(world.svc, world.sink, "bench@example.org", device)
        host, port = world.svc.base.rsplit("/", 1)[1].split(":")
        # Signatures are made before the clock starts, so the figure is the service's work.
        headers = [t.signed_headers(login["session"], device, "GET", "/api/upload") for _ in range(CONCURRENCY)]
        latencies, errors, lock = [], [], threading.Lock()
        start_gate = threading.Barrier(CONCURRENCY + 1)

        def worker(i):
            connection = http.client.HTTPConnection(host, int(port), timeout=30)
            mine = []
            start_gate.wait()
            for _ in range(ROUNDS):
                began = time.perf_counter()
                try:
                    connection.request("GET", "/api/upload", headers=headers[i])
                    response = connection.getresponse()
                    response.read()
                    ok = response.status == 200
                except OSError as e:
                    ok = False
                    connection.close()
                    connection = http.client.HTTPConnection(host, int(port), timeout=30)
                mine.append(time.perf_counter() - began)
                if not ok:
                    with lock:
                        errors.append(i)
            connection.close()
            with lock:
                latencies.extend(mine)

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(CONCURRENCY)]
        for th in threads:
            th.start()
        idle_rss = rss_kib(world.svc.proc.pid, "VmRSS")
        cpu_before = cpu_seconds(world.svc.proc.pid)
        start_gate.wait()
        began = time.perf_counter()
        for th in threads:
            th.join()
        elapsed = time.perf_counter() - began
        cpu = cpu_seconds(world.svc.proc.pid) - cpu_before
        latencies.sort()
        pct = lambda p: latencies[min(len(latencies) - 1, int(p * len(latencies)))] * 1000
        total = len(latencies)
        print(f"qvn-service signed GET /api/upload: {CONCURRENCY} concurrent connections x {ROUNDS} requests")
        print(f"  requests {total}, failed {len(errors)}, {elapsed:.2f} s, {total / elapsed:.0f} requests/s")
        print(f"  latency p50 {pct(0.50):.1f} ms, p90 {pct(0.90):.1f} ms, p99 {pct(0.99):.1f} ms, max {latencies[-1] * 1000:.1f} ms")
        print(f"  service CPU {cpu:.2f} s, {cpu / total * 1000:.2f} ms per request "
              f"({total / cpu if cpu else 0:.0f} requests per CPU-second)")
        print(f"  login to first signed request {first_request:.2f} s (qvn login --mode cli with the mailed code, "
              "then one signed GET by account_probe)")
        print(f"  service RSS before load {idle_rss / 1024:.1f} MiB, peak {rss_kib(world.svc.proc.pid, 'VmHWM') / 1024:.1f} MiB")
        return 1 if errors else 0
    finally:
        world.close()


if __name__ == "__main__":
    sys.exit(main())
