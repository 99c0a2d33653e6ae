#!/usr/bin/env python3
"""The measurements of bench/s3/run.sh: seconds from `qvn share FILE --upload` to the printed link
(announce, chunks, commit, readiness) for the S3 store and for the service's own chunk endpoint, and
the seconds of one `curl -T` of the file to a pre-signed PUT URL of the store and of one curl GET of it
back. The service's log gives the commit's own share (storage_ms of upload_committed)."""
import json
import os
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.environ["QVN_SOURCE_ROOT"]
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import qvnlab  # noqa: E402
import radosgw  # noqa: E402
import servicelab  # noqa: E402

QVN = os.environ["QVN_BIN"]
S3_TOOL = os.path.join(os.environ["QVN_BINARY_DIR"], "tests", "service", "service-s3-tool")
SIZE = int(os.environ.get("SIZE_MB", "256")) << 20
ROUNDS = int(os.environ.get("ROUNDS", "2"))
BUCKET = "bench"


def login(lab, sink, svc, name, count):
    store = os.path.join(lab.work, f"store-{name}")
    os.makedirs(store)
    env = svc.client_env(store, lab.work, UPLOAD_NO_RETRY="True")
    env.pop("QVN_S3_SECRET_KEY", None)
    p = subprocess.Popen([QVN, "login", "--email", f"{name}@example.org", "--mode", "cli"], env=env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out, _ = p.communicate(f"{sink.wait_code(count)}\n", timeout=90)
    if p.returncode != 0:
        sys.exit(f"login failed: {out}")
    return env


def push(env, path):
    start = time.monotonic()
    p = subprocess.run([QVN, "share", path, "--upload", "6 hours"], env=env, capture_output=True, text=True,
                       timeout=1800)
    took = time.monotonic() - start
    if p.returncode != 0 or not re.search(r"http://127\.0\.0\.1:\d+/0\.", p.stdout):
        sys.exit(f"upload failed: {p.stdout[-2000:]} {p.stderr[-2000:]}")
    return took


def main():
    lab = qvnlab.Lab("bench/s3", "qvn-bench-s3-")
    sink = servicelab.MailSink().start()
    gateway = radosgw.RadosGateway(os.path.join(lab.work, "rgw"), memory_bytes=max(4 << 30, SIZE * (2 * ROUNDS + 3)))
    try:
        gateway.start()
        settings = os.path.join(lab.work, "s3.json")
        with open(os.open(settings, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            json.dump(gateway.settings(), f)
        subprocess.run([S3_TOOL, settings, "create-bucket", BUCKET], check=True, capture_output=True)
        os.environ["QVN_S3_SECRET_KEY"] = gateway.secret_key
        common = ["--chunk-size", "8M", "--max-item-size", "64G", "--quota", "1T"]
        s3svc = servicelab.Service(lab, sink, name="s3", extra=["--storage", f"s3://{BUCKET}/items", "--s3-endpoint",
                                                                 gateway.endpoint, "--s3-access-key",
                                                                 gateway.access_key, *common])
        local = servicelab.Service(lab, sink, name="local", extra=["--chunk-method", "put", *common])
        s3env = login(lab, sink, s3svc, "s3", 1)
        localenv = login(lab, sink, local, "local", 2)
        path = os.path.join(tempfile.gettempdir(), f"qvn-bench-s3-{os.getpid()}.bin")
        with open(path, "wb") as f:
            for _ in range(SIZE >> 20):
                f.write(os.urandom(1 << 20))
        try:
            # The gateway makes its data and multipart pools on their first use: one small push
            # beforehand keeps that out of the figures.
            warm = path + ".warm"
            with open(warm, "wb") as f:
                f.write(os.urandom(12 << 20))
            push(s3env, warm)
            os.unlink(warm)
            figures = {"presigned": [], "service": [], "curl": [], "get": []}
            commits = []
            for r in range(ROUNDS):
                figures["presigned"].append(push(s3env, path))
                commits.append(int(re.findall(r"event=upload_committed .* storage_ms=(\d+)", qvnlab.read(s3svc.log))[-1]))
                figures["service"].append(push(localenv, path))
                url = subprocess.run([S3_TOOL, settings, "presign-put", BUCKET, f"curl/{r}"], check=True,
                                     capture_output=True, text=True).stdout.strip()
                start = time.monotonic()
                subprocess.run(["curl", "-sS", "-f", "-o", "/dev/null", "-T", path, url], check=True, timeout=1800)
                figures["curl"].append(time.monotonic() - start)
                url = subprocess.run([S3_TOOL, settings, "presign-get", BUCKET, f"curl/{r}"], check=True,
                                     capture_output=True, text=True).stdout.strip()
                start = time.monotonic()
                subprocess.run(["curl", "-sS", "-f", "-o", "/dev/null", url], check=True, timeout=1800)
                figures["get"].append(time.monotonic() - start)
        finally:
            os.unlink(path)
        best = {k: min(v) for k, v in figures.items()}
        mib = SIZE / (1 << 20)
        print(f"bench/s3: {mib:.0f} MiB file, best of {ROUNDS}, 8 MiB chunks, one RADOS Gateway (memstore) on loopback")
        for name, label in (("presigned", "qvn push to S3 via pre-signed part URLs (incl. commit read-back)"),
                            ("service", "qvn push through the service's chunk endpoint (local disk)"),
                            ("curl", "curl -T of the file straight to the store (one PUT)"),
                            ("get", "curl GET of that object back (what a read-back costs at least)")):
            print(f"  {label}: {best[name]:.2f} s, {mib / best[name]:.0f} MiB/s")
            if name == "presigned":
                took = commits[figures[name].index(best[name])] / 1000
                print(f"    of which the commit (complete and CRC-32C read-back): {took:.2f} s")
        print(f"  ratio pre-signed / service endpoint: {best['service'] / best['presigned']:.2f}x (aim >= 1.0x)")
        print(f"  ratio pre-signed / curl -T to the store: {best['curl'] / best['presigned']:.2f}x")
    finally:
        gateway.stop()
        sink.stop()
        lab.cleanup()


if __name__ == "__main__":
    main()
