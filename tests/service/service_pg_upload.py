#!/usr/bin/env python3
"""Uploads with two qvn-service instances on one PostgreSQL database (QVN_TEST_DATABASE, from
tests/support/pgcluster.py) and one items directory: chunks of one upload alternate between the
instances and the item is served by both; an instance killed while a chunk is in flight, the upload
resumed and finished through the other, and the item fetched by curl, aria2c and the real qvn;
and the real `qvn share --upload` logged in through one instance, uploading through the other.
Where an instance is killed, the routes are driven the way the push client drives them
(upload_test's Upload), so that the kill falls while a chunk is in flight."""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import service_test as st  # noqa: E402
import upload_test as u  # noqa: E402
from service_test import check  # noqa: E402

from aiosmtpd.controller import Controller  # noqa: E402

MIB = u.MIB


class Instances:
    """What upload_test's helpers want of a world, with two services behind it; svc is the one that
    signed calls go to."""

    def __init__(self):
        check(st.DATABASE, "QVN_TEST_DATABASE is not set (run through tests/support/pgcluster.py)")
        self.tmp = tempfile.TemporaryDirectory(prefix="qvn-pg-upload-")
        self.items = os.path.join(self.tmp.name, "items")
        os.makedirs(self.items)
        self.sink = st.MailSink()
        self.smtp_port = st.free_port()
        self.controller = Controller(self.sink, hostname="127.0.0.1", port=self.smtp_port)
        self.controller.start()
        self.extra = u.BASE + ("--items-dir", self.items)
        self.a = self.start("a")
        self.b = self.start("b")
        self.svc = self.a
        self.data_dir = self.a.data_dir

    def start(self, name):
        return st.Service(os.path.join(self.tmp.name, name), self.smtp_port, self.extra)

    def close(self):
        for s in (self.a, self.b):
            if s.proc.poll() is None:
                s.stop()
        self.controller.stop()
        self.tmp.cleanup()


def half_sent_chunk(up, k, service):
    """Opens a chunk request of upload up to service and sends half of its body; the socket stays open."""
    data = up.chunk_bytes(k)
    fields = {"uid": up.uid, "t": up.t, "filename": up.name, "size": len(up.content),
              "serialNumber": up.account.serial, "chunkIndex": k, "totalChunks": up.reply["totalChunks"],
              "checksum": str(u.crc32c(data)), "context": up.context}
    body, ctype = u.multipart(fields, data)
    host, port = service.base.rsplit("/", 1)[1].split(":")
    path = "/" + up.reply["endpoints"][k - 1]
    conn = socket.create_connection((host, int(port)), timeout=30)
    head = (f"POST {path} HTTP/1.1\r\nHost: {host}:{port}\r\nContent-Type: {ctype}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    conn.sendall(head + body[:len(body) // 2])
    return conn


def case_alternating(world):
    account = u.Account(world, "both@example.org")
    content = u.content_of(5 * MIB + 321, 5)
    up = u.Upload(account, content).ok()  # announced through a
    for k in range(1, up.reply["totalChunks"] + 1):
        up.base = (world.a if k % 2 else world.b).base
        status, reply = up.send(k)
        check(status == 200 and reply.get("success") is True, f"chunk {k} through {up.base}: {status} {reply}")
    world.svc = world.b
    up.base = world.b.base
    link = up.finish()  # commit, end and readiness through b
    for served_by in (world.a, world.b):
        u.ITEM_BASE["base"] = served_by.base
        check(u.curl(u.item_url(link)) == content, f"the item served by {served_by.base} differs")
    u.check_served(world, link, content, up.name)  # ranges, HEAD and aria2c through b


def case_real_client(world):
    """The real qvn logs in through a and uploads through b; a serves the item."""
    world.svc = world.a
    client = u.RealClient(world, "real@example.org")
    client.env["FILESHARE_TEST"] = world.b.base
    content = u.content_of(3 * MIB + 99, 7)
    path = os.path.join(world.tmp.name, "real.bin")
    with open(path, "wb") as f:
        f.write(content)
    link, _, _ = client.share(path)
    item = u.item_url(link).rsplit("/", 1)[1]
    check(f"item={item}" in world.b.log_text() and f"item={item}" not in world.a.log_text(),
          "the upload did not go through b alone")
    u.ITEM_BASE["base"] = world.a.base
    out = os.path.join(world.tmp.name, "real-copy.bin")
    run = subprocess.run([u.QVN, u.item_url(link), "-o", out], capture_output=True, text=True, timeout=120,
                         env=client.env)
    check(run.returncode == 0, f"qvn download through a: {run.stdout} {run.stderr}")
    with open(out, "rb") as f:
        check(f.read() == content, "the copy downloaded through a differs")


def case_killed_mid_upload(world):
    world.svc = world.a
    account = u.Account(world, "killed@example.org")
    content = u.content_of(4 * MIB + 77, 6)
    up = u.Upload(account, content).ok()
    up.base = world.a.base
    for k in (1, 2):
        status, reply = up.send(k)
        check(status == 200 and reply.get("success") is True, f"chunk {k}: {status} {reply}")
    conn = half_sent_chunk(up, 3, world.a)
    world.a.proc.send_signal(signal.SIGKILL)
    world.a.proc.wait()
    conn.close()
    # The client resumes on the other instance: the context a handed out is good there.
    up.base = world.b.base
    world.svc = world.b
    for k in range(3, up.reply["totalChunks"] + 1):
        status, reply = up.send(k)
        check(status == 200 and reply.get("success") is True, f"chunk {k} through b: {status} {reply}")
    link = up.finish()
    u.ITEM_BASE["base"] = world.b.base
    check(u.curl(u.item_url(link)) == content, "the resumed item differs")
    out = os.path.join(world.tmp.name, "qvn-resumed.bin")
    run = subprocess.run([u.QVN, u.item_url(link), "-o", out], capture_output=True, text=True, timeout=120,
                         env=u.qvn_env(world))
    check(run.returncode == 0, f"qvn download: {run.stdout} {run.stderr}")
    with open(out, "rb") as f:
        check(f.read() == content, "qvn's copy of the resumed item differs")
    # A third instance, started after all this, serves it too.
    world.a = world.start("c")
    u.ITEM_BASE["base"] = world.a.base
    check(u.curl(u.item_url(link) + "/download") == content, "a later instance serves another item")


def main():
    world = Instances()
    try:
        for name, run in (("alternating", case_alternating), ("real_client", case_real_client),
                          ("killed_mid_upload", case_killed_mid_upload)):
            try:
                run(world)
            except AssertionError as e:
                print(f"FAIL {name}: {e}\n--- a ---\n{world.a.log_text()[-2500:]}\n--- b ---\n"
                      f"{world.b.log_text()[-2500:]}")
                return 1
            print(f"PASS {name}")
    finally:
        world.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
