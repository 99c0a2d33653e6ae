#!/usr/bin/env python3
"""qvn-service uploads end to end on loopback: a device logged in through the real login, chunks
sent as multipart POST and raw PUT the way the client sends them, CRC-32C computed independently
(a table implementation here), the stored item fetched with curl, aria2c and the real qvn
downloader, and the item's page decrypting in headless Chromium.

usage: upload_test.py CASE   (push_post, push_put, refusals, refused_while_sending, statuses,
                              encrypted, faults, expiry, pull, restart, client, client_put)
"""
import base64
import concurrent.futures
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import json
import os
import random
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import service_test as st  # noqa: E402

from service_test import check, fail  # noqa: E402

BIN = st.BIN
ROOT = st.ROOT
SEALER = os.path.join(BIN, "tests", "service", "service-upload-sealer")
QVN = os.environ.get("QVN_BIN", os.path.join(BIN, "qvn"))
MIB = 1 << 20
PUBLIC = "http://service.test"  # the public URL the test services are started with
BROWSER_AGENT = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                 "Chrome/120.0.0.0 Safari/537.36")


def _crc_table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


CRC_TABLE = _crc_table()


def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc = CRC_TABLE[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def http(method, url, body=None, headers=None, timeout=30):
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def as_json(status, data, what):
    try:
        return json.loads(data)
    except ValueError:
        fail(f"{what} -> {status}, not JSON: {data[:200]!r}")


def multipart(fields, file_bytes, file_first=False):
    boundary = "qvn" + uuid.uuid4().hex
    parts = []
    for name, value in fields.items():
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode())
    file_part = (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{fields.get("chunkIndex", 1)}"'
                 f'\r\nContent-Type: application/octet-stream\r\n\r\n').encode() + file_bytes + b"\r\n"
    parts = [file_part] + parts if file_first else parts + [file_part]
    return b"".join(parts) + f"--{boundary}--\r\n".encode(), "multipart/form-data; boundary=" + boundary


class Account:
    """One logged-in device of one account: signs its service calls like the client's device API."""

    def __init__(self, world, email):
        self.world = world
        self.device = st.Device()
        login = st.cli_login(world.svc, world.sink, email, self.device,
                             mail_index=sum(1 for r, _ in world.sink.messages if email in r))
        self.session = login["session"]
        self.serial = login["claims"]["serialNumber"]

    def signed(self, path, query):
        url = self.world.svc.base + path + "?" + urllib.parse.urlencode(query)
        headers = st.signed_headers(self.session, self.device, "GET", path)
        status, _, data = http("GET", url, headers=headers)
        return status, as_json(status, data, path)


class Upload:
    """One upload as the push client runs it: announce, chunks, commit, end, readiness."""

    def __init__(self, account, content, name="report final.bin", t="6 hours", e2ee=False, mode="push", link=None,
                 uid=None):
        self.account, self.content, self.name, self.t, self.e2ee = account, content, name, t, e2ee
        self.uid = uid or uuid.uuid4().hex[:8]
        self.base = account.world.svc.base
        query = {"t": t, "uid": self.uid, "size": len(content), "serialNumber": account.serial, "filename": name,
                 "e2ee": "True" if e2ee else "False"}
        if link:
            query["link"] = link
        query["mode"] = mode
        self.status, self.reply = account.signed("/api/upload", query)
        self.context = self.reply.get("context")
        self.replies = {}

    def ok(self):
        check(self.status == 200 and self.reply.get("success") is True, f"announcement refused: {self.reply}")
        return self

    def chunk_bytes(self, k):
        size = self.reply["chunkSize"]
        return self.content[(k - 1) * size:k * size]

    def endpoint(self, k):
        return self.base + "/" + self.reply["endpoints"][k - 1]

    def send(self, k, data=None, method=None, context=None, checksum=None, extra=None, file_first=False):
        data = self.chunk_bytes(k) if data is None else data
        method = method or self.reply["method"]
        context = self.context if context is None else context
        checksum = str(crc32c(data)) if checksum is None else checksum
        if method.upper() == "PUT":
            headers = {"Content-Type": "application/octet-stream", "X-Upload-UID": self.uid, "X-Upload-T": self.t,
                       "X-Upload-Filename": urllib.parse.quote(self.name, safe=""), "X-Upload-Size": str(len(self.content)),
                       "X-Upload-Serial": self.account.serial, "X-Upload-Chunk-Index": str(k),
                       "X-Upload-Total-Chunks": str(self.reply["totalChunks"]), "X-Upload-Checksum": checksum}
            if context:
                headers["X-Upload-Context"] = context
            headers.update(extra or {})
            status, _, body = http("PUT", self.endpoint(k), data, headers)
        else:
            fields = {"uid": self.uid, "t": self.t, "filename": self.name, "size": len(self.content),
                      "serialNumber": self.account.serial, "chunkIndex": k,
                      "totalChunks": self.reply["totalChunks"], "checksum": checksum}
            if context:
                fields["context"] = context
            fields.update(extra or {})
            body, ctype = multipart(fields, data, file_first)
            status, _, body = http("POST", self.endpoint(k), body, {"Content-Type": ctype})
        reply = as_json(status, body, f"chunk {k}")
        if status == 200 and reply.get("success"):
            self.replies[k] = reply
        return status, reply

    def send_all(self, method=None, workers=4):
        order = list(range(1, self.reply["totalChunks"] + 1))
        random.shuffle(order)
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            results = list(pool.map(lambda k: (k, self.send(k, method=method)), order))
        for k, (status, reply) in results:
            check(status == 200 and reply["success"] is True, f"chunk {k}: {status} {reply}")
            check(reply["checksum"] == str(crc32c(self.chunk_bytes(k))), f"chunk {k} checksum {reply}")
            check(reply["context"] == self.context, "the context changed between chunks")

    def commit(self, e2ee=None, replies=None, context=None):
        body = {"t": self.t, "uid": self.uid, "size": len(self.content), "serialNumber": self.account.serial,
                "filename": self.name,
                "uploadResponses": replies if replies is not None else [self.replies[k] for k in sorted(self.replies)],
                "context": self.context if context is None else context}
        if e2ee is not None:
            body["e2ee"] = e2ee
        status, _, data = http("POST", self.base + "/" + self.reply["commit"], json.dumps(body).encode(),
                               {"Content-Type": "application/json"})
        return status, as_json(status, data, "commit")

    def end(self, context=None):
        query = {"t": self.t, "uid": self.uid, "size": len(self.content), "serialNumber": self.account.serial,
                 "filename": self.name, "e2ee": "True" if self.e2ee else "False",
                 "context": self.context if context is None else context, "mode": self.reply.get("mode", "push"),
                 "totalChunks": self.reply.get("totalChunks")}
        return self.account.signed("/api/upload/end", query)

    def valid(self, context=None):
        query = {"uid": self.uid, "serialNumber": self.account.serial, "filename": self.name,
                 "size": len(self.content), "context": self.context if context is None else context}
        status, _, data = http("GET", self.base + "/api/upload/valid?" + urllib.parse.urlencode(query))
        return status, as_json(status, data, "valid")

    def finish(self):
        status, reply = self.commit()
        check(status == 200 and reply["success"] is True, f"commit {status} {reply}")
        status, reply = self.end()
        check(status == 200 and reply["success"] is True, f"end {status} {reply}")
        self.link = reply["link"]
        status, reply = self.valid()
        check(status == 200 and reply["status"] == "ok", f"valid {status} {reply}")
        return self.link


ITEM_BASE = {}


def item_url(link):
    """The link without query and fragment, on the service's loopback address."""
    return link.split("?")[0].split("#")[0].replace(PUBLIC, ITEM_BASE["base"])


def check_link(link, base, hours):
    m = re.fullmatch(re.escape(base) + r"/(0\.[0-9a-f]{24})\?until=(\d{4})_(\d\d)_(\d\d)-(\d\d)_(\d\d)", link)
    check(m, f"link {link!r} is not <base>/0.<id>?until=YYYY_MM_DD-HH_MM")
    until = time.mktime(time.strptime("-".join(m.groups()[1:]), "%Y-%m-%d-%H-%M")) - time.timezone
    check(abs(until - (time.time() + hours * 3600)) < 120, f"until {link} is not {hours} hours from now (UTC)")
    return m.group(1)


def curl(*args, timeout=120):
    out = subprocess.run(["curl", "-sS", *args], capture_output=True, timeout=timeout)
    check(out.returncode == 0, f"curl {args}: {out.stderr.decode()}")
    return out.stdout


def check_served(world, link, content, name):
    url = item_url(link)
    tmp = world.tmp.name
    # HEAD as the downloader probes it: the bare link and /download carry the upload-mode headers.
    for target, agent in ((url, "curl/8"), (url + "/download", "curl/8"), (url, BROWSER_AGENT)):
        status, headers, _ = http("HEAD", target, headers={"User-Agent": agent})
        check(status == 200, f"HEAD {target} -> {status}")
        check(headers.get("QVN-Mode") == "HTTP+Upload" and headers.get("Server", "").startswith("QVN Server/")
              and headers.get("QVN-Server") == "3.7.0", f"HEAD {target} headers {headers}")
        check(headers.get("QVN-FileSize") == str(len(content)) and
              headers.get("QVN-FileName") == urllib.parse.quote(name, safe="-._~"), f"HEAD {target} {headers}")
    status, headers, _ = http("HEAD", url + "/download")
    check(headers.get("Content-Length") == str(len(content)), f"HEAD Content-Length {headers}")
    check(headers.get("Content-Disposition") == "attachment; filename=" + urllib.parse.quote(name, safe="-._~"),
          f"Content-Disposition {headers}")
    # Whole, by bare link and by /download, and ranges.
    check(curl(url) == content, "curl of the bare link differs")
    check(curl(url + "/download") == content, "curl of /download differs")
    n = len(content)
    cases = [("bytes=0-0", 206, content[0:1], f"bytes 0-0/{n}"), ("bytes=5-", 206, content[5:], f"bytes 5-{n - 1}/{n}"),
             (f"bytes=100-{n + 1000}", 206, content[100:], f"bytes 100-{n - 1}/{n}"),
             (f"bytes={MIB - 3}-{MIB + 3}", 206, content[MIB - 3:MIB + 4], f"bytes {MIB - 3}-{MIB + 3}/{n}"),
             (f"bytes={n}-", 416, b"", f"bytes */{n}"), ("bytes=-3", 416, b"", f"bytes */{n}"),
             ("bytes=0-1,4-5", 416, b"", f"bytes */{n}")]
    problems = []
    for value, want, body, content_range in cases:
        status, headers, data = http("GET", url + "/download", headers={"Range": value})
        if status != want or data != body or headers.get("Content-Range") != content_range:
            problems.append(f"{value}: {status} {headers.get('Content-Range')} {len(data)} bytes")
    check(not problems, "ranges:\n  " + "\n  ".join(problems))
    # aria2c with four connections, each on its own range.
    out_dir = os.path.join(tmp, "aria")
    os.makedirs(out_dir, exist_ok=True)
    run = subprocess.run(["aria2c", "-q", "-x4", "-s4", "-k1M", "--min-split-size=1M", "--allow-overwrite=true",
                          "--file-allocation=none", "-d", out_dir, "-o", "aria.bin", url + "/download"],
                         capture_output=True, text=True, timeout=120)
    check(run.returncode == 0, f"aria2c: {run.stdout} {run.stderr}")
    with open(os.path.join(out_dir, "aria.bin"), "rb") as f:
        check(f.read() == content, "aria2c's copy differs")


def content_of(size, seed=1):
    rng = random.Random(seed)
    return rng.randbytes(size)


# --- cases -----------------------------------------------------------------------------------------

def case_push(world, method):
    account = Account(world, "push@example.org")
    content = content_of(5 * MIB + 12345)
    up = Upload(account, content).ok()
    r = up.reply
    check(r["uid"] == up.uid and r["retentionPeriod"] == "6 hours" and r["fileName"] == up.name and
          r["fileSize"] == len(content) and r["chunkSize"] == MIB and r["totalChunks"] == 6 and
          r["method"] == method and len(r["endpoints"]) == 6 and r["commit"] == "upload/commit" and r["context"],
          f"announcement {r}")
    status, reply = up.valid()
    check(status == 200 and reply["status"] == "processing", f"valid before chunks {reply}")
    up.send_all()
    link = up.finish()
    check_link(link, PUBLIC, 6)
    check_served(world, link, content, up.name)
    status, _, page = http("GET", item_url(link) + "/settings")
    text = page.decode()
    check(status == 200 and "report final.bin" in text and f"({len(content)} bytes)" in text and
          "6 hours" in text, f"settings page {status} {text[:300]}")
    m = re.search(r"<th>Downloads</th><td>(\d+)</td>", text)
    check(m and int(m.group(1)) >= 3, f"settings page downloads: {text}")
    # The real downloader recognises the upload and fetches it.
    out = os.path.join(world.tmp.name, "qvn-out.bin")
    run = subprocess.run([QVN, item_url(link), "-o", out], capture_output=True, text=True, timeout=120,
                         env=qvn_env(world))
    check(run.returncode == 0, f"qvn download: {run.stdout} {run.stderr}")
    with open(out, "rb") as f:
        check(f.read() == content, "qvn's copy differs")
    check(len(re.findall(r"event=chunk_stored uid=" + up.uid, world.svc.log_text())) == 6, "not six chunks stored")


def qvn_env(world):
    env = {k: v for k, v in os.environ.items()}
    store = os.path.join(world.tmp.name, "qvn-store")
    os.makedirs(store, exist_ok=True)
    env.update({"QVN_STORAGE_LOCATION": store, "DISPLAY": "", "WAYLAND_DISPLAY": "", "DISABLE_ADDONS": "GUI",
                "FILESHARE_TEST": world.svc.base, "HOME": world.tmp.name})
    return env


def case_push_post(world):
    case_push(world, "POST")


def case_push_put(world):
    case_push(world, "PUT")


def case_refusals(world):
    alice, bob = Account(world, "alice@example.org"), Account(world, "bob@example.org")
    content = content_of(3 * MIB + 7)
    a = Upload(alice, content).ok()
    b = Upload(bob, content_of(2 * MIB, 2)).ok()

    # Chunk requests that must not land: (name, call, status, message fragment)
    k1 = a.chunk_bytes(1)
    flipped = bytes([k1[0] ^ 1]) + k1[1:]
    cases = [
        ("checksum mismatch", lambda: a.send(1, data=flipped, checksum=str(crc32c(k1))), 400, "Checksum mismatch"),
        ("checksum mismatch (PUT)", lambda: a.send(1, data=flipped, method="PUT", checksum=str(crc32c(k1))), 400,
         "Checksum mismatch"),
        ("another upload's context", lambda: a.send(1, context=b.context), 403, "context"),
        ("another upload's context (PUT)", lambda: a.send(1, method="PUT", context=b.context), 403, "context"),
        ("no context", lambda: a.send(1, context=""), 403, "context"),
        ("file before the fields", lambda: a.send(1, file_first=True), 403, "before the file"),
        ("form uid of another upload", lambda: a.send(1, extra={"uid": b.uid}), 400, "uid"),
        ("form chunk index differs", lambda: a.send(1, extra={"chunkIndex": 2}), 400, "chunkIndex"),
        ("chunk too long", lambda: a.send(1, data=k1 + b"x"), 400, "longer"),
        ("chunk too short", lambda: a.send(1, data=k1[:-1]), 400, "expected"),
        ("chunk too long (PUT)", lambda: a.send(1, data=k1 + b"x", method="PUT"), 400, "must have"),
        ("chunk index beyond the upload", lambda: http_json("POST", a.base + f"/upload/chunk/{a.uid}/9", b"", {}),
         400, "chunks 1 to 4"),
        ("unknown upload", lambda: http_json("PUT", a.base + "/upload/chunk/nosuchup/1", b"x", {}), 404, "Unknown"),
    ]
    problems = []
    for name, call, want, fragment in cases:
        status, reply = call()
        if status != want or reply.get("success") is not False or fragment not in reply.get("message", ""):
            problems.append(f"{name}: {status} {reply}")
    check(not problems, "chunk refusals:\n  " + "\n  ".join(problems))
    check(f"event=chunk_stored uid={a.uid} index=1 " not in world.svc.log_text(), "a refused chunk was stored")

    a.send_all()
    # Commit, end and readiness with the wrong context or serial are refused; a forged reply too.
    status, reply = a.commit(context=b.context)
    check(status == 403, f"commit with another context {status} {reply}")
    forged = [dict(a.replies[k]) for k in sorted(a.replies)]
    forged[1]["checksum"] = str((int(forged[1]["checksum"]) + 1) % (1 << 32))
    status, reply = a.commit(replies=forged)
    check(status == 409 and "chunk 2" in reply["message"], f"commit with a forged reply {status} {reply}")
    status, reply = a.commit(e2ee={"tags": []})
    check(status == 400 and "unencrypted" in reply["message"], f"commit of e2ee data for a plain upload {reply}")
    status, reply = a.end(context=b.context)
    check(status == 403, f"end with another context {status} {reply}")
    status, reply = bob.signed("/api/upload/end", {"t": a.t, "uid": a.uid, "size": len(content),
                                                   "serialNumber": bob.serial, "filename": a.name,
                                                   "context": a.context, "mode": "push"})
    check(status == 404, f"end of alice's upload by bob {status} {reply}")
    status, reply = a.valid(context=b.context)
    check(status == 403, f"valid with another context {status} {reply}")
    a.finish()
    status, reply = a.send(1)
    check(status == 409 and "takes no more chunks" in reply["message"], f"a chunk after the end {status} {reply}")

    # Announcements: (name, account, overrides, message fragment)
    quota_user = Account(world, "quota@example.org")
    first = Upload(quota_user, content_of(6 * MIB, 3)).ok()
    check(first.reply["success"], "first upload within the quota")
    table = [
        ("unknown retention", alice, {"t": "5 hours"}, "Unknown retention period '5 hours'; choose one of: 3 hours, "),
        ("above the largest item", alice, {"size": 8 * MIB + 1}, "larger than the largest upload"),
        ("beyond the quota", quota_user, {"size": 5 * MIB}, "Storage quota exceeded"),
        ("duplicate upload id", alice, {"uid": a.uid}, "already in use"),
        ("unsafe upload id", alice, {"uid": "../etc"}, "Invalid upload id"),
        ("empty push", alice, {"size": 0}, "Empty files"),
        ("pull from a host not allowed", alice, {"mode": "pull", "link": "http://192.0.2.1/abc"}, "does not fetch"),
    ]
    problems = []
    for name, account, overrides, fragment in table:
        query = {"t": "6 hours", "uid": uuid.uuid4().hex[:8], "size": MIB, "serialNumber": account.serial,
                 "filename": "x.bin", "e2ee": "False", "mode": "push", **overrides}
        status, reply = account.signed("/api/upload", query)
        if status != 200 or reply.get("success") is not False or fragment not in reply.get("message", ""):
            problems.append(f"{name}: {status} {reply}")
    status, reply = alice.signed("/api/upload", {"t": "6 hours", "uid": "abcdefgh", "size": 1, "serialNumber": bob.serial,
                                                 "filename": "x", "mode": "push"})
    if status != 403:
        problems.append(f"another account's serialNumber: {status} {reply}")
    check(not problems, "announcement refusals:\n  " + "\n  ".join(problems))
    # Exactly up to the quota still fits.
    second = Upload(quota_user, content_of(4 * MIB, 4))
    check(second.reply["success"] is True, f"an upload that fits the rest of the quota {second.reply}")


class SlowSender:
    """A client that sends its whole request before it reads, through a small send buffer, the way
    urllib and libcurl send a chunk: an answer sent before the body was read must still reach it."""

    def __init__(self, base):
        host, port = base.split("//")[1].split(":")
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16 * 1024)
        self.sock.settimeout(30)
        self.sock.connect((host, int(port)))
        self.pending = b""

    def request(self, method, path, headers, body):
        head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(body)}\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
        try:
            self.sock.sendall(head.encode())
            for at in range(0, len(body), 64 * 1024):
                self.sock.sendall(body[at:at + 64 * 1024])
        except OSError as e:
            return None, f"sending failed: {e!r}"
        return self.answer()

    def answer(self):
        data = self.pending
        try:
            while b"\r\n\r\n" not in data:
                more = self.sock.recv(65536)
                if not more:
                    return None, f"closed before an answer: {data!r}"
                data += more
            head, _, rest = data.partition(b"\r\n\r\n")
            lines = head.decode().split("\r\n")
            length = next(int(v) for k, _, v in (l.partition(": ") for l in lines[1:]) if k.lower() == "content-length")
            while len(rest) < length:
                more = self.sock.recv(65536)
                if not more:
                    return None, "closed in the answer"
                rest += more
        except OSError as e:
            return None, f"reading failed: {e!r}"
        self.pending = rest[length:]
        return int(lines[0].split()[1]), json.loads(rest[:length])

    def close(self):
        self.sock.close()


def case_refused_while_sending(world):
    alice, bob = Account(world, "early@example.org"), Account(world, "other@example.org")
    a = Upload(alice, content_of(3 * MIB + 7, 11)).ok()
    b = Upload(bob, content_of(2 * MIB, 12)).ok()
    k1 = a.chunk_bytes(1)
    put = {"Content-Type": "application/octet-stream", "X-Upload-Checksum": str(crc32c(k1))}
    # Refused from the line and headers alone: (name, method, path, headers, body, status, fragment)
    cases = [
        ("another upload's context", "PUT", f"/upload/chunk/{a.uid}/1", {**put, "X-Upload-Context": b.context}, k1,
         403, "context"),
        ("unknown upload", "PUT", "/upload/chunk/nosuchup/1", put, k1, 404, "Unknown upload"),
        ("chunk index beyond the upload", "POST", f"/upload/chunk/{a.uid}/9",
         {"Content-Type": "multipart/form-data; boundary=x"}, k1, 400, "chunks 1 to 4"),
        ("declared length differs", "PUT", f"/upload/chunk/{a.uid}/1", {**put, "X-Upload-Context": a.context},
         k1 + b"x", 400, "must have"),
    ]
    problems = []
    for name, method, path, headers, body, want, fragment in cases:
        client = SlowSender(world.svc.base)
        status, reply = client.request(method, path, headers, body)
        if status != want or fragment not in reply.get("message", ""):
            problems.append(f"{name}: {status} {reply}")
        elif name == "another upload's context":
            # The refused body was read to its end: the connection goes on with the next request.
            status, reply = client.request("PUT", f"/upload/chunk/{a.uid}/1", {**put, "X-Upload-Context": a.context},
                                           k1)
            if status != 200 or reply.get("checksum") != str(crc32c(k1)):
                problems.append(f"the request after a refused body: {status} {reply}")
        client.close()
    check(not problems, "refusals while the client sends:\n  " + "\n  ".join(problems))
    # A client that waits for "100 Continue" gets the refusal without sending the body.
    path = os.path.join(world.tmp.name, "chunk.bin")
    with open(path, "wb") as f:
        f.write(k1)
    out = subprocess.run(["curl", "-sS", "-T", path, "-H", "Expect: 100-continue", "-H", "X-Upload-Context: " + b.context,
                          "-w", "\n%{http_code} %{size_upload}", a.endpoint(2)], capture_output=True, text=True, timeout=60)
    body, _, code = out.stdout.rpartition("\n")
    check(out.returncode == 0 and code == "403 0" and "context" in json.loads(body)["message"],
          f"curl with Expect: {out.returncode} {out.stdout!r} {out.stderr!r}")


def http_json(method, url, body, headers):
    status, _, data = http(method, url, body, headers)
    return status, as_json(status, data, url)


def case_statuses(world):
    account = Account(world, "status@example.org")
    # The fault switch: K "processing" answers, then the real state.
    good = Upload(account, content_of(2 * MIB, 6)).ok()
    good.send_all()
    good.commit()
    good.end()
    seen = [good.valid()[1]["status"] for _ in range(4)]
    check(seen == ["processing", "processing", "processing", "ok"], f"statuses with processing=3: {seen}")
    # A broken upload: ended with a chunk missing.
    broken = Upload(account, content_of(3 * MIB, 5)).ok()
    for k in (1, 3):
        check(broken.send(k)[0] == 200, "chunk")
    status, reply = broken.valid()
    check(reply["status"] == "processing", f"open upload {reply}")
    status, reply = broken.end()
    check(reply["success"] is True, f"end {reply}")
    status, reply = broken.valid()
    check(reply["status"] == "fail" and "chunk 2 is missing" in reply["message"], f"broken upload {reply}")
    check(broken.send(2)[0] == 409, "a chunk for a failed upload")
    status, reply = broken.valid()
    check(reply["status"] == "fail", f"a failed upload stays failed {reply}")


def case_faults(world):
    account = Account(world, "faults@example.org")
    up = Upload(account, content_of(3 * MIB, 7)).ok()
    # stall=1: the first chunk request hangs; the client gives up; the next one goes through.
    body, ctype = multipart({"uid": up.uid, "chunkIndex": 1, "context": up.context,
                             "checksum": crc32c(up.chunk_bytes(1))}, up.chunk_bytes(1))
    started = time.monotonic()
    try:
        status, _, data = http("POST", up.endpoint(1), body, {"Content-Type": ctype}, timeout=2)
        fail(f"the stalled request was answered: {status} {data[:200]!r}")
    except (TimeoutError, OSError):
        pass
    check(time.monotonic() - started < 10, "the stall did not end at the client's time-out")
    check(up.send(1)[0] == 200, "the chunk after the stall")
    # chunk-fail=2 for chunk 2 only: two 500s, then it lands; the other chunks are not affected.
    statuses = [up.send(2)[0] for _ in range(3)]
    check(statuses == [500, 500, 200], f"chunk 2 with chunk-fail=2: {statuses}")
    check(up.send(3)[0] == 200, "chunk 3")
    up.finish()


def sealed_item(world, content, name, chunk):
    plain = os.path.join(world.tmp.name, "plain.bin")
    cipher = os.path.join(world.tmp.name, "cipher.bin")
    with open(plain, "wb") as f:
        f.write(content)
    out = subprocess.run([SEALER, plain, cipher, name, str(chunk)], capture_output=True, text=True, timeout=60)
    check(out.returncode == 0, f"sealer: {out.stderr}")
    with open(cipher, "rb") as f:
        return f.read(), json.loads(out.stdout)


def case_encrypted(world):
    account = Account(world, "secret@example.org")
    content = content_of(3 * MIB + 99, 8)
    name = "geheim ä.bin"
    ciphertext, sealed = sealed_item(world, content, name, MIB)
    up = Upload(account, ciphertext, name=name, e2ee=True).ok()
    up.send_all()
    status, reply = up.end()
    check(reply["success"] is False and "not committed" in reply["message"], f"end before the commit {reply}")
    e2ee = sealed["e2ee"]
    for broken, fragment in (({**e2ee, "tags": e2ee["tags"][:-1]}, "one tag per chunk"),
                             ({**e2ee, "chunkSize": 2 * MIB}, "chunkSize"),
                             ({**e2ee, "filename": "other"}, "filename"),
                             ({**e2ee, "commitment": "AAAA"}, "commitment")):
        status, reply = up.commit(e2ee=broken)
        check(status == 400 and fragment in reply["message"], f"commit with broken e2ee ({fragment}) {status} {reply}")
    status, reply = up.commit(e2ee=e2ee)
    check(status == 200 and reply["success"], f"commit {reply}")
    status, reply = up.end()
    link = reply["link"]
    check(up.valid()[1]["status"] == "ok", "valid")
    url = item_url(link)
    status, headers, _ = http("HEAD", url)
    check(headers.get("QVN-Mode") == "HTTP+Upload+E2EE", f"mode {headers}")
    # The page embeds what the uploader committed, as the downloader reads it back.
    status, _, page = http("GET", url, headers={"User-Agent": BROWSER_AGENT})
    m = re.search(r"EMBEDDED_E2EE_DATA\s*=\s*([\"'])([A-Za-z0-9+/=]+)\1", page.decode())
    check(m, "no EMBEDDED_E2EE_DATA in the page")
    data = json.loads(zlib.decompress(base64.b64decode(m.group(2))))
    check(data["manifest"] == {"filename": name, "filesize": len(content), "chunkSize": MIB} and
          data["tags"] == e2ee["tags"] and data["nonceBase"] == e2ee["nonceBase"] and
          data["commitment"] == e2ee["commitment"], f"embedded data {data}")
    check(curl(url + "/download") == ciphertext, "the service does not serve the ciphertext as stored")
    # The real downloader: the key in the fragment, then typed in, then a wrong key.
    for label, target, stdin, want in (("fragment", url + "#" + sealed["key"], "", 0),
                                       ("typed", url, sealed["key"] + "\n", 0),
                                       ("wrong", url, base64.b64encode(os.urandom(32)).decode() + "\n", 1)):
        out = os.path.join(world.tmp.name, f"qvn-{label}.bin")
        run = subprocess.run([QVN, target, "-o", out], input=stdin, capture_output=True, text=True, timeout=120,
                             env=qvn_env(world))
        check(run.returncode == want, f"qvn {label}: {run.returncode} {run.stdout} {run.stderr}")
        if want == 0:
            with open(out, "rb") as f:
                check(f.read() == content, f"qvn {label}: the decrypted copy differs")
        else:
            check("verification failed" in run.stdout + run.stderr, f"qvn wrong key: {run.stdout} {run.stderr}")
    # The page in headless Chromium: key from the fragment, typed, and wrong.
    expected = os.path.join(world.tmp.name, "expected.bin")
    with open(expected, "wb") as f:
        f.write(content)
    script = os.path.join(ROOT, "tests", "browser", "item_page_test.mjs")
    run = subprocess.run(["node", script, url, sealed["key"], expected, name], capture_output=True, text=True,
                         timeout=180)
    check(run.returncode == 0, f"browser: {run.stdout[-2000:]} {run.stderr[-2000:]}")


def wait_until(what, probe, timeout=60):
    """Polls probe until it returns something true; returns that."""
    deadline = time.monotonic() + timeout
    while True:
        got = probe()
        if got:
            return got
        check(time.monotonic() < deadline, f"timed out waiting for {what}")
        time.sleep(0.2)


def case_expiry(world):
    # The sweeper does not run before the restart below: the expired item stays in place until then.
    account = Account(world, "expiry@example.org")
    content = content_of(MIB + 5, 9)
    up = Upload(account, content, t="3 hours").ok()
    up.send_all()
    link = up.finish()
    url = item_url(link)
    check(curl(url) == content, "the item before its time")
    stored = os.path.join(world.data_dir, "items", up.uid)
    check(os.path.exists(stored), "no stored file")
    # Past its time and not yet swept: 410, the page says so, the download is refused alike.
    def past_its_time():
        status, _, page = http("GET", url, headers={"User-Agent": BROWSER_AGENT})
        return status != 200 and (status, page)

    status, page = wait_until("the item's time to pass", past_its_time)
    check(status == 410 and "expired" in page.decode(), f"an expired item's page: {status} {page[:300]!r}")
    check(os.path.exists(stored), "the stored file went before a sweep")
    status, _, _ = http("HEAD", url + "/download")
    check(status == 410, f"HEAD of an expired item's download before the sweep {status}")
    # Swept: the record and the bytes are gone, the link says the file expired and was removed.
    world.svc.stop()
    world.svc = st.Service(world.data_dir, world.smtp_port, EXPIRY + ("--sweep-interval", "1"))
    url = url.replace(ITEM_BASE["base"], world.svc.base)
    ITEM_BASE["base"] = world.svc.base
    wait_until("the sweeper's removal", lambda: "event=item_expired uid=" + up.uid in world.svc.log_text())
    check(not os.path.exists(stored), "the sweeper left the stored file")
    status, _, page = http("GET", url, headers={"User-Agent": BROWSER_AGENT})
    check(status == 404 and "expired" in page.decode(), f"a swept item's page: {status} {page[:300]!r}")
    status, _, _ = http("HEAD", url + "/download")
    check(status == 404, f"HEAD of a swept item's download {status}")


class SharingServer:
    """Stands in for the uploader's sharing server behind the relay: serves /<uid>/download and
    records what the service POSTs to /<uid>/shutdown."""

    def __init__(self, uid, content, break_after=None):
        self.reports = []
        self.got = threading.Event()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path != f"/{uid}/download":
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(content)))
                self.end_headers()
                self.wfile.write(content if break_after is None else content[:break_after])
                if break_after is not None:
                    self.close_connection = True

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                outer.reports.append((self.path, json.loads(self.rfile.read(length) or b"{}")))
                self.send_response(200)
                body = b'{"success": true}'
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                outer.got.set()

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.link = f"http://127.0.0.1:{self.httpd.server_address[1]}/{uid}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def case_pull(world):
    account = Account(world, "pull@example.org")
    content = content_of(3 * MIB + 17, 10)
    uid = uuid.uuid4().hex[:8]
    share = SharingServer(uid, content)
    up = Upload(account, content, mode="pull", link=share.link, uid=uid).ok()
    check("endpoints" not in up.reply, f"a pull announcement names chunk endpoints {up.reply}")
    check(share.got.wait(30), "the service never reported to the sharing server")
    check(share.reports == [(f"/{uid}/shutdown", {})], f"reports {share.reports}")
    status, reply = up.end()
    check(reply["success"] is True, f"end {reply}")
    check(up.valid()[1]["status"] == "ok", "valid")
    check(curl(item_url(reply["link"])) == content, "the pulled item differs")
    share.close()
    # A sharing server that breaks off: the service reports the failure with a message.
    uid = uuid.uuid4().hex[:8]
    share = SharingServer(uid, content, break_after=MIB + 3)
    up = Upload(account, content, mode="pull", link=share.link, uid=uid).ok()
    check(share.got.wait(30), "no report of the failed download")
    path, body = share.reports[0]
    check(path == f"/{uid}/shutdown" and "could not download" in body.get("message", ""), f"report {share.reports}")
    up.end()
    status, reply = up.valid()
    check(reply["status"] == "fail", f"valid after a failed pull {reply}")
    share.close()


def case_restart(world):
    account = Account(world, "restart@example.org")
    content = content_of(2 * MIB + 1, 11)
    up = Upload(account, content).ok()
    up.send(1)
    world.svc.stop()
    world.svc = st.Service(world.data_dir, world.smtp_port, WORLD_EXTRA["restart"])
    up.base = ITEM_BASE["base"] = world.svc.base
    up.send(2)
    up.send(3)
    link = up.finish()
    check(curl(item_url(link)) == content, "after a restart")


class RealClient:
    """The real qvn, logged in to the test service through its console login."""

    def __init__(self, world, email):
        self.world = world
        self.home = os.path.join(world.tmp.name, "client-home")
        os.makedirs(self.home, exist_ok=True)
        self.env = {**os.environ, "FILESHARE_TEST": world.svc.base, "QVN_ENDORSEMENT_KEY": world.svc.endorsement_public(),
                    "QVN_STORAGE_LOCATION": self.home, "HOME": self.home, "DISPLAY": "", "WAYLAND_DISPLAY": "",
                    "DISABLE_ADDONS": "GUI"}
        login = subprocess.Popen([QVN, "login", "--email", email, "--mode", "cli"], env=self.env, text=True,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        code = world.sink.wait_code(email)
        out, _ = login.communicate(code + "\n", timeout=120)
        check(login.returncode == 0, f"qvn login: {out}")

    def share(self, path, *extra):
        run = subprocess.run([QVN, "--cli", "share", path, "--upload", "6 hours", *extra], env=self.env,
                             capture_output=True, text=True, timeout=180)
        check(run.returncode == 0, f"qvn share {path} {extra}: {run.returncode} {run.stdout[-2000:]} {run.stderr[-2000:]}")
        links = re.findall(r"^(" + re.escape(PUBLIC) + r"/0\.[0-9a-f]+\?until=\S+)$", run.stdout, re.M)
        check(len(links) == 1, f"no link in: {run.stdout[-2000:]}")
        key = re.search(r"^Encryption Key: (\S+)$", run.stdout, re.M)
        return links[0], key.group(1) if key else None, run.stdout


def case_client(world):
    """The real `qvn share --upload` against the service: a file, a folder, and an encrypted file read
    back by the real downloader and by the page in Chromium."""
    client = RealClient(world, "client@example.org")
    method = "PUT" if "put" in sys.argv[1] else "POST"
    content = content_of(5 * MIB + 333, 12)
    path = os.path.join(world.tmp.name, "data file.bin")
    with open(path, "wb") as f:
        f.write(content)
    link, key, _ = client.share(path)
    check(key is None, "a key was printed for a plain upload")
    check_link(link, PUBLIC, 6)
    check(curl(item_url(link)) == content, "the uploaded file differs")
    log = world.svc.log_text()
    uid = re.search(r"event=upload_announced uid=(\S+) item=" + re.escape(item_url(link).rsplit("/", 1)[1]), log)
    check(uid and len(re.findall(f"event=chunk_stored uid={uid.group(1)} .* form={method.lower()}", log)) == 6,
          f"six chunks in the {method} form")

    folder = os.path.join(world.tmp.name, "folder")
    os.makedirs(os.path.join(folder, "sub"))
    files = {"a.txt": b"alpha\n", "sub/b.bin": content_of(2 * MIB, 13)}
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    link, _, _ = client.share(folder)
    archive = os.path.join(world.tmp.name, "folder.zip")
    with open(archive, "wb") as f:
        f.write(curl(item_url(link)))
    with zipfile.ZipFile(archive) as z:
        got = {n.split("/", 1)[1] if n.startswith("folder/") else n: z.read(n) for n in z.namelist()
               if not n.endswith("/")}
    check(got == files, f"the folder's archive holds {sorted(got)}")

    link, key, _ = client.share(path, "--e2ee")
    check(key and len(base64.b64decode(key)) == 32, "no 32-byte key printed")
    url = item_url(link)
    check(curl(url + "/download") != content, "the service holds the plain bytes of an encrypted upload")
    out = os.path.join(world.tmp.name, "decrypted.bin")
    run = subprocess.run([QVN, url + "#" + key, "-o", out], capture_output=True, text=True, timeout=120, env=client.env)
    check(run.returncode == 0, f"qvn LINK#KEY: {run.stdout} {run.stderr}")
    with open(out, "rb") as f:
        check(f.read() == content, "qvn's decrypted copy differs")
    run = subprocess.run(["node", os.path.join(ROOT, "tests", "browser", "item_page_test.mjs"), url, key, path,
                          "data file.bin"], capture_output=True, text=True, timeout=180)
    check(run.returncode == 0, f"browser: {run.stdout[-2000:]} {run.stderr[-2000:]}")


BASE = ("--chunk-size", "1M", "--max-item-size", "8M", "--quota", "10M")
EXPIRY = BASE + ("--test-hour-seconds", "1")
WORLD_EXTRA = {
    "push_post": BASE,
    "push_put": BASE + ("--chunk-method", "put"),
    "refusals": BASE + ("--pull-hosts", "127.0.0.1"),
    "refused_while_sending": BASE + ("--chunk-method", "put"),
    "statuses": BASE + ("--test-faults", "processing=3"),
    "encrypted": BASE,
    "faults": BASE + ("--test-faults", "chunk-fail=2,chunk-fail-index=2,stall=1,stall-seconds=4"),
    "expiry": EXPIRY + ("--sweep-interval", "3600"),
    "pull": BASE + ("--pull-hosts", "127.0.0.1"),
    "restart": BASE,
    "client": ("--chunk-size", "1M", "--max-item-size", "64M", "--quota", "1G"),
    "client_put": ("--chunk-size", "1M", "--max-item-size", "64M", "--quota", "1G", "--chunk-method", "put"),
}
CASES = {
    "push_post": case_push_post, "push_put": case_push_put, "refusals": case_refusals, "statuses": case_statuses,
    "encrypted": case_encrypted, "faults": case_faults, "expiry": case_expiry, "pull": case_pull,
    "restart": case_restart, "client": case_client, "client_put": case_client,
    "refused_while_sending": case_refused_while_sending,
}


def main():
    name = sys.argv[1] if len(sys.argv) > 1 else ""
    if name not in CASES:
        print(__doc__)
        return 2
    world = st.World(smtp=True, extra=WORLD_EXTRA[name])
    ITEM_BASE["base"] = world.svc.base
    try:
        CASES[name](world)
    except AssertionError as e:
        print(f"FAIL {name}: {e}\n--- service log ---\n{world.svc.log_text()[-6000:]}")
        return 1
    finally:
        world.close()
    print(f"PASS {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
