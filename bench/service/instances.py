#!/usr/bin/env python3
"""Aggregate throughput with 1, 2 and 4 qvn-service instances on one PostgreSQL database (a cluster
started here), CLIENTS concurrent client processes spread over the instances; the peer is one
instance on SQLite, measured in the same run. Each instance gets THREADS worker threads, so that
the figures show what adding instances adds rather than one instance filling the machine.

usage: instances.py [gets|uploads|uploads-s3]
  gets        signed GETs of the announcement route (the default)
  uploads     every client one announced upload whose CHUNK_MIB chunks it sends again and again as raw
              PUTs through the chunk routes; the instances share one --items-dir
  uploads-s3  every client whole uploads one after another: the announcement, its chunks (5 MiB or
              CHUNK_MIB) PUT to the pre-signed part URLs of a one-node RADOS Gateway, and the commit,
              whose read-back of the parts is the instances' share of the work; a fresh gateway for
              each configuration, so that the memory store holds one run's items only

Prints figures only."""
import http.client
import json
import urllib.parse
import uuid
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.environ["QVN_SOURCE_ROOT"]
sys.path.insert(0, os.path.join(ROOT, "tests", "service"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
os.environ.pop("QVN_TEST_DATABASE", None)
import pgcluster  # noqa: E402
import radosgw  # noqa: E402
import service_test as t  # noqa: E402

CLIENTS = int(os.environ.get("CLIENTS", "16"))
THREADS = os.environ.get("THREADS", "2")
SECONDS = float(os.environ.get("SECONDS", "4"))
MODE = sys.argv[1] if len(sys.argv) > 1 else "gets"
CHUNK_MIB = int(os.environ.get("CHUNK_MIB", "4"))
if MODE == "uploads-s3":
    CHUNK_MIB = max(CHUNK_MIB, 5)  # the store's smallest part
CHUNKS = 4  # per upload
PATH = "/api/upload"
MIB = 1 << 20
BUCKET = "bench-instances"


def client(base, headers, gate, deadline_holder, results):
    host, port = base.rsplit("/", 1)[1].split(":")
    connection = http.client.HTTPConnection(host, int(port), timeout=30)
    done = failed = 0
    gate.wait()
    deadline = time.monotonic() + deadline_holder
    while time.monotonic() < deadline:
        try:
            connection.request("GET", PATH, headers=headers)
            response = connection.getresponse()
            response.read()
            if response.status == 200:
                done += 1
            else:
                failed += 1
        except OSError:
            failed += 1
            connection.close()
            connection = http.client.HTTPConnection(host, int(port), timeout=30)
    results.put((done, failed))


def uploader(base, upload, gate, seconds, results):
    """Sends the upload's chunks in turn, each again once all were sent; counts the bytes stored."""
    host, port = base.rsplit("/", 1)[1].split(":")
    connection = http.client.HTTPConnection(host, int(port), timeout=60)
    body = os.urandom(upload["chunkSize"])
    stored = failed = 0
    gate.wait()
    deadline = time.monotonic() + seconds
    k = 0
    while time.monotonic() < deadline:
        path = "/" + upload["endpoints"][k % len(upload["endpoints"])]
        k += 1
        try:
            connection.request("PUT", path, body=body, headers={"Content-Type": "application/octet-stream",
                                                                 "X-Upload-Context": upload["context"]})
            response = connection.getresponse()
            response.read()
            if response.status == 200:
                stored += len(body)
            else:
                failed += 1
        except OSError:
            failed += 1
            connection.close()
            connection = http.client.HTTPConnection(host, int(port), timeout=60)
    results.put((stored, failed))


def s3_uploader(base, job, gate, seconds, results):
    """Whole uploads in a row: announced, the parts PUT to the store, committed; counts committed bytes."""
    login, device, body, checksum = job
    host, port = base.rsplit("/", 1)[1].split(":")
    service = http.client.HTTPConnection(host, int(port), timeout=120)
    store = None
    stored = failed = 0
    gate.wait()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            reply = announce(base, login, device)
            replies = []
            for url in reply["endpoints"]:
                parts = urllib.parse.urlsplit(url)
                if store is None:
                    store = http.client.HTTPConnection(parts.hostname, parts.port, timeout=120)
                store.request("PUT", parts.path + "?" + parts.query, body=body)
                response = store.getresponse()
                response.read()
                if response.status != 200:
                    raise OSError(f"part refused: {response.status}")
                replies.append({"success": True, "etag": response.getheader("ETag"), "checksum": checksum})
            commit = {"t": "6 hours", "uid": reply["uid"], "size": CHUNKS * len(body), "serialNumber":
                      login["claims"]["serialNumber"], "filename": "bench.bin", "uploadResponses": replies,
                      "context": reply["context"]}
            service.request("POST", "/" + reply["commit"], body=json.dumps(commit),
                            headers={"Content-Type": "application/json"})
            response = service.getresponse()
            answer = json.loads(response.read() or b"{}")
            if response.status == 200 and answer.get("success") is True:
                stored += CHUNKS * len(body)
            else:
                failed += 1
        except (OSError, ValueError, KeyError, RuntimeError):
            failed += 1
            for c in (service, store):
                if c:
                    c.close()
    results.put((stored, failed))


def announce(base, login, device):
    query = {"t": "6 hours", "uid": uuid.uuid4().hex[:12], "size": CHUNKS * CHUNK_MIB * MIB,
             "serialNumber": login["claims"]["serialNumber"], "filename": "bench.bin", "e2ee": "False",
             "mode": "push"}
    host, port = base.rsplit("/", 1)[1].split(":")
    connection = http.client.HTTPConnection(host, int(port), timeout=30)
    connection.request("GET", PATH + "?" + urllib.parse.urlencode(query),
                       headers=t.signed_headers(login["session"], device, "GET", PATH))
    reply = json.loads(connection.getresponse().read())
    connection.close()
    if not reply.get("success") or reply.get("method") != "PUT":
        raise RuntimeError(f"announcement refused: {reply}")
    reply["uid"] = query["uid"]
    return reply


def measure(services, login, device):
    gate = multiprocessing.Barrier(CLIENTS + 1)
    results = multiprocessing.Queue()
    procs = []
    if MODE == "uploads-s3":
        body = os.urandom(CHUNK_MIB * MIB)
        checksum = str(crc32c(body))
    for i in range(CLIENTS):
        service = services[i % len(services)]
        if MODE == "uploads":
            target, work = uploader, announce(service.base, login, device)
        elif MODE == "uploads-s3":
            target, work = s3_uploader, (login, device, body, checksum)
        else:
            target, work = client, t.signed_headers(login["session"], device, "GET", PATH)
        p = multiprocessing.Process(target=target, args=(service.base, work, gate, SECONDS, results))
        p.start()
        procs.append(p)
    gate.wait()
    began = time.monotonic()
    totals = [results.get() for _ in procs]
    elapsed = time.monotonic() - began
    for p in procs:
        p.join()
    done = sum(d for d, _ in totals)
    failed = sum(f for _, f in totals)
    return done / elapsed, failed


def run(label, make_services, sink, work):
    gateway = None
    if MODE == "uploads-s3":
        gateway = start_gateway(os.path.join(work, f"rgw-{label}"))
        services = make_services(s3_options(gateway))
    else:
        services = make_services(())
    try:
        device = t.Device()
        login = t.cli_login(services[0], sink, f"bench{time.monotonic_ns()}@example.org", device,
                            mail_index=0)
        rate, failed = measure(services, login, device)
        return rate, failed
    finally:
        for s in services:
            s.stop()
        if gateway:
            gateway.stop()
            shutil.rmtree(gateway.dir, ignore_errors=True)


def start_gateway(directory):
    gateway = radosgw.RadosGateway(directory, memory_bytes=8 << 30)
    gateway.start()
    settings = os.path.join(directory, "s3.json")
    with open(os.open(settings, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        json.dump(gateway.settings(), f)
    tool = os.path.join(os.environ["QVN_BINARY_DIR"], "tests", "service", "service-s3-tool")
    subprocess.run([tool, settings, "create-bucket", BUCKET], check=True, capture_output=True, timeout=60)
    os.environ["QVN_S3_SECRET_KEY"] = gateway.secret_key  # inherited by the instances
    return gateway


def s3_options(gateway):
    return ("--storage", f"s3://{BUCKET}/items", "--s3-endpoint", gateway.endpoint, "--s3-access-key",
            gateway.access_key)


def crc32c(data):
    """CRC-32C the way the client reports it (bitwise table, once per run)."""
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    crc = 0xFFFFFFFF
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def main():
    if MODE not in ("gets", "uploads", "uploads-s3"):
        print(__doc__)
        return 2
    if MODE == "uploads-s3" and radosgw.available():
        print(f"bench/service instances uploads-s3: skipped: {radosgw.available()}")
        return 0
    from aiosmtpd.controller import Controller
    sink = t.MailSink()
    smtp_port = t.free_port()
    controller = Controller(sink, hostname="127.0.0.1", port=smtp_port)
    controller.start()
    work = tempfile.mkdtemp(prefix="qvn-bench-instances-")
    try:
        cluster = pgcluster.PgCluster()
    except FileNotFoundError as e:
        print(f"bench/service instances: skipped: {e}")
        return 0
    cluster.start()
    figures = []
    try:
        common = ("--threads", THREADS, "--log-level", "warn")
        if MODE in ("uploads", "uploads-s3"):
            common += ("--chunk-method", "put", "--chunk-size", f"{CHUNK_MIB}M", "--quota", "1T")
        rate, failed = run("sqlite", lambda store: [t.Service(os.path.join(work, "sqlite"), smtp_port,
                                                              (*common, *store))], sink, work)
        figures.append(("1 instance, SQLite (peer)", rate, failed))
        for n in (1, 2, 4):
            database = cluster.create_database(f"bench{n}")
            shared = ()
            if MODE == "uploads":
                shared = ("--items-dir", os.path.join(work, f"items{n}"))
                os.makedirs(shared[1])
            make = lambda store, n=n, database=database, shared=shared: [
                t.Service(os.path.join(work, f"pg{n}-{i}"), smtp_port,
                          ("--database", database, *common, *shared, *store)) for i in range(n)]
            rate, failed = run(f"pg{n}", make, sink, work)
            figures.append((f"{n} instance{'s' if n > 1 else ''}, PostgreSQL", rate, failed))
    finally:
        cluster.stop()
        controller.stop()
        shutil.rmtree(work, ignore_errors=True)
    peer = figures[0][1]
    if MODE == "uploads-s3":
        print(f"qvn-service whole uploads to S3 (announce, {CHUNKS} parts of {CHUNK_MIB} MiB PUT to the store's "
              f"pre-signed URLs, commit with the read-back; one RADOS Gateway on memstore): {CLIENTS} concurrent "
              f"uploaders, {SECONDS:.0f} s each, {THREADS} worker threads per instance, {os.cpu_count()} CPUs")
        for label, rate, failed in figures:
            print(f"  {label:<28} {rate / MIB:8.0f} MiB/s  ({rate / peer:.2f}x the SQLite instance, {failed} failed)")
    elif MODE == "uploads":
        print(f"qvn-service chunk uploads (raw PUT, {CHUNK_MIB} MiB chunks, shared --items-dir): {CLIENTS} concurrent "
              f"uploaders, {SECONDS:.0f} s each, {THREADS} worker threads per instance, {os.cpu_count()} CPUs")
        for label, rate, failed in figures:
            print(f"  {label:<28} {rate / MIB:8.0f} MiB/s  ({rate / peer:.2f}x the SQLite instance, {failed} failed)")
    else:
        print(f"qvn-service signed GET {PATH}: {CLIENTS} concurrent client processes, {SECONDS:.0f} s each, "
              f"{THREADS} worker threads per instance, {os.cpu_count()} CPUs")
        for label, rate, failed in figures:
            print(f"  {label:<28} {rate:8.0f} requests/s  ({rate / peer:.2f}x the SQLite instance, {failed} failed)")
    return 1 if any(f for _, _, f in figures) else 0


if __name__ == "__main__":
    sys.exit(main())
