#!/usr/bin/env python3
"""Aggregate throughput with 1, 2 and 4 qvn-service instances on one PostgreSQL database (a cluster
started here), CLIENTS concurrent client processes spread over the instances; the peer is one
instance on SQLite, measured in the same run. Each instance gets THREADS worker threads, so that
the figures show what adding instances adds rather than one instance filling the machine.

usage: instances.py [gets|uploads]
  gets     signed GETs of the announcement route (the default)
  uploads  every client one announced upload whose CHUNK_MIB chunks it sends again and again as raw
           PUTs through the chunk routes; the instances share one --items-dir

Prints figures only."""
import http.client
import json
import urllib.parse
import uuid
import multiprocessing
import os
import sys
import tempfile
import time

ROOT = os.environ["QVN_SOURCE_ROOT"]
sys.path.insert(0, os.path.join(ROOT, "tests", "service"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
os.environ.pop("QVN_TEST_DATABASE", None)
import pgcluster  # noqa: E402
import service_test as t  # noqa: E402

CLIENTS = int(os.environ.get("CLIENTS", "16"))
THREADS = os.environ.get("THREADS", "2")
SECONDS = float(os.environ.get("SECONDS", "4"))
CHUNK_MIB = int(os.environ.get("CHUNK_MIB", "4"))
CHUNKS = 4  # per upload
PATH = "/api/upload"
MIB = 1 << 20
MODE = sys.argv[1] if len(sys.argv) > 1 else "gets"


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


def announce(service, login, device):
    query = {"t": "6 hours", "uid": uuid.uuid4().hex[:12], "size": CHUNKS * CHUNK_MIB * MIB,
             "serialNumber": login["claims"]["serialNumber"], "filename": "bench.bin", "e2ee": "False",
             "mode": "push"}
    host, port = service.base.rsplit("/", 1)[1].split(":")
    connection = http.client.HTTPConnection(host, int(port), timeout=30)
    connection.request("GET", PATH + "?" + urllib.parse.urlencode(query),
                       headers=t.signed_headers(login["session"], device, "GET", PATH))
    reply = json.loads(connection.getresponse().read())
    connection.close()
    if not reply.get("success") or reply.get("method") != "PUT":
        raise RuntimeError(f"announcement refused: {reply}")
    return reply


def measure(services, login, device):
    gate = multiprocessing.Barrier(CLIENTS + 1)
    results = multiprocessing.Queue()
    procs = []
    for i in range(CLIENTS):
        service = services[i % len(services)]
        if MODE == "uploads":
            target, work = uploader, announce(service, login, device)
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


def run(label, make_services, sink):
    services = make_services()
    try:
        device = t.Device()
        login = t.cli_login(services[0], sink, f"bench{time.monotonic_ns()}@example.org", device,
                            mail_index=0)
        rate, failed = measure(services, login, device)
        return rate, failed
    finally:
        for s in services:
            s.stop()


def main():
    if MODE not in ("gets", "uploads"):
        print(__doc__)
        return 2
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
        if MODE == "uploads":
            common += ("--chunk-method", "put", "--chunk-size", f"{CHUNK_MIB}M", "--quota", "1T")
        rate, failed = run("sqlite", lambda: [t.Service(os.path.join(work, "sqlite"), smtp_port, common)], sink)
        figures.append(("1 instance, SQLite (peer)", rate, failed))
        for n in (1, 2, 4):
            database = cluster.create_database(f"bench{n}")
            shared = ()
            if MODE == "uploads":
                shared = ("--items-dir", os.path.join(work, f"items{n}"))
                os.makedirs(shared[1])
            make = lambda n=n, database=database, shared=shared: [
                t.Service(os.path.join(work, f"pg{n}-{i}"), smtp_port, ("--database", database, *common, *shared))
                for i in range(n)]
            rate, failed = run(f"pg{n}", make, sink)
            figures.append((f"{n} instance{'s' if n > 1 else ''}, PostgreSQL", rate, failed))
    finally:
        cluster.stop()
        controller.stop()
        import shutil
        shutil.rmtree(work, ignore_errors=True)
    peer = figures[0][1]
    if MODE == "uploads":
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
