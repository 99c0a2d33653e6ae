#!/usr/bin/python3
"""The sharing server against real clients (curl, wget, Python) on 127.0.0.1.

Usage: http_clients_test.py <qvn_server_host binary>
"""
import base64
import hashlib
import hmac
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
import warnings
import zipfile

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import serialization

HOST_BIN = sys.argv.pop(1)
SOURCE_ROOT = os.environ.get("QVN_SOURCE_ROOT", os.path.join(os.path.dirname(__file__), "..", ".."))
UID = "AbC123xy"
COMMON = ["Server", "Last-Modified", "Accept-Ranges", "ETag", "QVN-Server", "QVN-FileName", "QVN-FileSize", "QVN-Mode"]


def labels():
    """The commitment labels, read from the one C++ definition."""
    text = open(os.path.join(SOURCE_ROOT, "bases/crypto/CryptoLabels.hpp")).read()
    out = {}
    for name in ("COMMITMENT_SALT", "COMMITMENT_INFO", "COMMITMENT_HEADER"):
        start = text.index(name + " = \"") + len(name) + 4
        out[name] = text[start:text.index("\"", start)].encode()
    return out


class Host:
    """One qvn_server_host process."""

    def __init__(self, directory, file, *extra, env=None):
        environment = dict(os.environ)
        environment.update(env or {})
        self.proc = subprocess.Popen(
            [HOST_BIN, "--dir", directory, "--file", file, "--uid", UID, "--base-dir", SOURCE_ROOT, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError("host did not start: " + line + self.proc.stderr.read())
        self.port = int(line.split()[1])
        self.base = "http://127.0.0.1:%d" % self.port
        self.output = []
        self.errors = []
        self.reader = threading.Thread(target=self._collect, args=(self.proc.stdout, self.output), daemon=True)
        self.reader.start()
        threading.Thread(target=self._collect, args=(self.proc.stderr, self.errors), daemon=True).start()

    @staticmethod
    def _collect(stream, into):
        for line in stream:
            into.append(line)

    def url(self, path):
        return self.base + path

    def wait(self, timeout):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        self.reader.join(2)
        return self.proc.returncode

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)

    def text(self):
        return "".join(self.output)

    def error_text(self):
        return "".join(self.errors)

    def wait_for(self, needle, stream="stdout", seconds=20, count=1):
        """Waits until the text appears (count times) on the host's stdout or stderr; returns all seen there."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            text = self.text() if stream == "stdout" else self.error_text()
            if text.count(needle) >= count:
                return text
            time.sleep(0.02)
        raise AssertionError(f"{needle!r} never appeared on {stream}: {self.text()!r} {self.error_text()!r}")


def curl(*args):
    """Runs curl; returns (headers as list of (name, value) of the last response, status, body)."""
    fd, headers = tempfile.mkstemp()
    os.close(fd)
    try:
        proc = subprocess.run(["curl", "-s", "-D", headers, "-o", "-", *args], capture_output=True, timeout=60)
        blocks = open(headers, "rb").read().decode("latin-1").split("\r\n\r\n")
        block = [b for b in blocks if b.strip()][-1]
        lines = block.split("\r\n")
        status = int(lines[0].split()[1])
        fields = [tuple(l.split(": ", 1)) for l in lines[1:] if ": " in l]
        return fields, status, proc.stdout
    finally:
        os.unlink(headers)


def header(fields, name):
    for k, v in fields:
        if k.lower() == name.lower():
            return v
    return None


class ServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qvn-http-")
        with open(os.path.join(cls.tmp, "ten.bin"), "wb") as f:
            f.write(b"0123456789")
        open(os.path.join(cls.tmp, "empty.bin"), "wb").close()
        with open(os.path.join(cls.tmp, "a b#.txt"), "wb") as f:
            f.write(b"hello")
        cls.big = os.urandom(3 * 262144 + 12345)
        with open(os.path.join(cls.tmp, "big.bin"), "wb") as f:
            f.write(cls.big)
        folder = os.path.join(cls.tmp, "folder")
        os.makedirs(os.path.join(folder, "sub"))
        for name, data in (("one.txt", b"one" * 1000), ("sub/two.bin", os.urandom(5000))):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def host(self, file, *extra, env=None):
        h = Host(self.tmp, file, *extra, env=env)
        self.addCleanup(h.stop)
        return h

    def assertLayout(self, fields):
        names = [k for k, _ in fields]
        self.assertEqual(names[0], "Date")
        self.assertEqual(names[-8:], COMMON)

    def test_routing_table(self):
        h = self.host("ten.bin")
        cases = [
            (["-A", "curl/8.0", h.url("/AbC123xy")], 200, b"0123456789"),
            (["-A", "Mozilla/5.0 Chrome", h.url("/AbC123xy")], 200, b"<!DOCTYPE html>"),
            (["-A", "Mozilla/5.0 WindowsPowerShell/5.1", h.url("/AbC123xy/")], 200, b"0123456789"),
            ([h.url("/AbC123xy/download")], 200, b"0123456789"),
            ([h.url("/download")], 403, b""),
            ([h.url("/static/index.html")], 200, b"<!DOCTYPE html>"),
            ([h.url("/nothing-here")], 404, b"<!DOCTYPE HTML>"),
            (["-I", h.url("/AbC123xy/status")], 200, b""),
        ]
        for args, status, start in cases:
            fields, got, body = curl(*args)
            self.assertEqual(got, status, args)
            self.assertTrue(body.startswith(start), (args, body[:60]))
            self.assertLayout(fields)
            self.assertEqual(header(fields, "QVN-Mode"), "P2P")
        fields, _, _ = curl("-I", h.url("/AbC123xy/status"))
        self.assertEqual(header(fields, "Content-Type"), "application/json")

    def test_ranges_with_curl(self):
        h = self.host("ten.bin")
        cases = [("bytes=0-0", 206, b"0", "bytes 0-0/10"), ("bytes=5-", 206, b"56789", "bytes 5-9/10"),
                 ("bytes=5-100", 206, b"56789", "bytes 5-9/10"), ("bytes=10-", 416, b"", "bytes */10"),
                 ("bytes=-3", 416, b"", "bytes */10"), ("bytes=0-1,4-5", 416, b"", "bytes */10")]
        for value, status, body, content_range in cases:
            fields, got, data = curl("-H", "Range: " + value, h.url("/AbC123xy/download"))
            self.assertEqual((got, data, header(fields, "Content-Range")), (status, body, content_range), value)
            self.assertLayout(fields)

    def test_wget_resumes_and_names_the_file(self):
        h = self.host("big.bin")
        out = tempfile.mkdtemp(dir=self.tmp)
        target = os.path.join(out, "big.bin")
        with open(target, "wb") as f:
            f.write(self.big[:100000])
        subprocess.run(["wget", "-q", "-c", "-O", target, h.url("/AbC123xy/download")], check=True, timeout=60)
        self.assertEqual(open(target, "rb").read(), self.big)
        h2 = self.host("a b#.txt")
        subprocess.run(["wget", "-q", "--content-disposition", h2.url("/AbC123xy/download")], cwd=out, check=True,
                       timeout=60)
        self.assertEqual(open(os.path.join(out, "a b#.txt"), "rb").read(), b"hello")
        fields, _, _ = curl(h2.url("/AbC123xy/download"))
        self.assertEqual(header(fields, "Content-Disposition"), "attachment; filename=a%20b%23.txt; filename*=UTF-8''a%20b%23.txt")
        self.assertEqual(header(fields, "QVN-FileName"), "a%20b%23.txt")

    def test_empty_file(self):
        h = self.host("empty.bin", "--max-downloads", "1")
        fields, status, body = curl(h.url("/AbC123xy/download"))
        self.assertEqual((status, body, header(fields, "Content-Length")), (200, b"", None))
        self.assertEqual(h.wait(10), 0)  # the empty download counted

    def test_deflate_folder(self):
        h = self.host("folder", env={"READER_FOLDER_COMPRESSION": "deflate"})
        fields, status, _ = curl("-H", "Range: bytes=0-", h.url("/AbC123xy/download"))
        self.assertEqual((status, header(fields, "Content-Range")), (416, "bytes */0"))
        fields, status, body = curl(h.url("/AbC123xy/download"))
        self.assertEqual(status, 200)
        self.assertIsNone(header(fields, "Content-Length"))
        path = os.path.join(self.tmp, "deflate.zip")
        with open(path, "wb") as f:
            f.write(body)
        with zipfile.ZipFile(path) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(z.read("folder/one.txt") if "folder/one.txt" in z.namelist() else z.read("one.txt"),
                             b"one" * 1000)

    def test_basic_authentication(self):
        h = self.host("ten.bin", "--user", "qvn", "--password", "pa:ss")
        fields, status, body = curl("-H", "Authorization: basic cXZuOnBhOnNz", h.url("/AbC123xy/download"))
        self.assertEqual((status, len(body)), (401, 80))
        self.assertEqual(header(fields, "WWW-Authenticate"), 'Basic realm="Quorvane Protected Resource"')
        self.assertLayout(fields)
        fields, status, body = curl("-u", "qvn:pa:ss", h.url("/AbC123xy/download"))
        self.assertEqual((status, body), (200, b"0123456789"))
        _, status, _ = curl("-u", "qvn:wrong", h.url("/static/index.html"))
        self.assertEqual(status, 401)
        done = subprocess.run(["wget", "-q", "-O", "-", "--user", "qvn", "--password", "pa:ss",
                               h.url("/AbC123xy/download")], capture_output=True, timeout=30)
        self.assertEqual(done.stdout, b"0123456789")

    def test_error_answers_carry_the_common_headers(self):
        h = self.host("ten.bin", "--user", "qvn", "--password", "x")
        for args, status in ((["-u", "qvn:bad", h.url("/")], 401), (["-u", "qvn:x", h.url("/download")], 403),
                             (["-u", "qvn:x", h.url("/missing.txt")], 404),
                             (["-u", "qvn:x", "-H", "Range: bytes=50-", h.url("/AbC123xy/download")], 416)):
            fields, got, _ = curl(*args)
            self.assertEqual(got, status)
            self.assertLayout(fields)

    def test_download_limit_counts_finished_downloads_only(self):
        # Larger than the socket buffers between the two ends, so the early close reaches the server.
        huge = os.path.join(self.tmp, "huge.bin")
        with open(huge, "wb") as f:
            f.truncate(64 * 1024 * 1024)
        h = self.host("huge.bin", "--max-downloads", "1")
        # curl gives up during a slow transfer: not a finished download.
        subprocess.run(["curl", "-s", "--limit-rate", "100k", "--max-time", "1", "-o", "/dev/null",
                        h.url("/AbC123xy/download")], timeout=30)
        time.sleep(1)
        self.assertIsNone(h.proc.poll())
        _, status, body = curl("-H", "Range: bytes=67000000-", h.url("/AbC123xy/download"))
        self.assertEqual((status, len(body)), (206, 64 * 1024 * 1024 - 67000000))
        self.assertEqual(h.wait(10), 0)
        self.assertEqual(h.text().count("Maximum downloads (1) reached. Shutting down server."), 1)
        self.assertIn("Connection disconnected, wait retrying.", h.error_text())
        self.assertNotIn("Connection disconnected", h.text())

    def test_the_sender_reports_what_the_recipient_got(self):
        # 5 MB fits in the socket buffers between the two ends: the kernel takes it all at once, and
        # only what the recipient acknowledged tells a cut transfer from a finished one.
        five = os.path.join(self.tmp, "five.bin")
        with open(five, "wb") as f:
            f.write(os.urandom(5_000_000))
        h = self.host("five.bin", "--max-downloads", "2")
        # curl as a recipient that stops at 1.7 MB: it writes into a pipe that is read in small steps
        # (a reader the kernel's buffers do not grow for), then it is killed.
        slow = subprocess.Popen(["curl", "-s", h.url("/AbC123xy/download")], stdout=subprocess.PIPE)
        got = 0
        while got < 1_700_000:
            piece = slow.stdout.read1(65536)
            if not piece:
                break
            got += len(piece)
            time.sleep(0.005)
        slow.kill()
        slow.wait()
        slow.stdout.close()
        self.assertLess(got, 5_000_000)
        errors = h.wait_for("Connection disconnected, wait retrying.", "stderr")
        cut = [l for l in errors.splitlines() if l.startswith("Transfer cut at ")]
        self.assertEqual(len(cut), 1, errors)
        shown = float(cut[0].split()[3].rstrip("M")) * 1e6
        self.assertTrue(cut[0].endswith(" of 5.0M"), cut[0])
        self.assertLess(shown, 5_000_000, cut[0])
        self.assertNotIn("File sending is complete", h.text())
        self.assertNotIn("100.00%", h.text())
        self.assertIsNone(h.proc.poll(), "a cut transfer counted as a download")
        # A range is its own transfer: its length is the whole, and it counts once it arrived.
        for number, (args, total) in enumerate(((["-H", "Range: bytes=4000000-"], "1M"), ([], "5M")), 1):
            _, status, body = curl(*args, h.url("/AbC123xy/download"))
            self.assertEqual((status, len(body)), (206, 1_000_000) if args else (200, 5_000_000))
            h.wait_for("File sending is complete", count=number)
            progress = [l for l in h.text().splitlines() if l.startswith("Progress: ")]
            self.assertEqual(progress[-1].split(",")[0], f"Progress: {total}/{total} (100.00%)")
        self.assertEqual(h.wait(10), 0)
        self.assertEqual(h.error_text().count("Transfer cut at "), 1)

    def test_simultaneous_finishing_downloads_print_the_limit_once(self):
        h = self.host("ten.bin", "--max-downloads", "2")
        procs = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", h.url("/AbC123xy/download")]) for _ in range(2)]
        for p in procs:
            p.wait(30)
        self.assertEqual(h.wait(10), 0)
        self.assertEqual(h.text().count("Maximum downloads (2) reached. Shutting down server."), 1)

    def test_timeout(self):
        started = time.monotonic()
        h = self.host("ten.bin", "--timeout", "5")
        self.assertEqual(h.wait(15), 0)
        took = time.monotonic() - started
        self.assertGreaterEqual(took, 4.9)
        self.assertLess(took, 6.5)
        self.assertIn("Timeout (5 seconds) reached. Shutting down server.", h.text())

    def test_bad_input_never_escapes(self):
        h = self.host("ten.bin")
        probes = [b"NONSENSE\r\n\r\n", b"GET / HTTP/1.1\r\nX: " + b"a" * 70000 + b"\r\n\r\n",
                  b"POST /e2ee/init HTTP/1.1\r\nContent-Length: zz\r\n\r\n",
                  b"POST /e2ee/init HTTP/1.1\r\nContent-Length: 3\r\n\r\n{x}",
                  b"GET /static/../../../../etc/passwd HTTP/1.1\r\n\r\n",
                  b"GET /static/%2e%2e/%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n\r\n",
                  b"GET /..%2f..%2f..%2fetc%2fpasswd HTTP/1.1\r\n\r\n", b"\x00\xff\r\n\r\n"]
        for probe in probes:
            with socket.create_connection(("127.0.0.1", h.port), timeout=10) as s:
                s.sendall(probe)
                data = b""
                try:
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                except ConnectionResetError:
                    pass
            self.assertNotIn(b"root:", data, probe[:40])
            if data:
                self.assertRegex(data.split(b"\r\n")[0], rb"^HTTP/1.1 (400|404|413|414|431) ", probe[:40])
        _, status, _ = curl(h.url("/AbC123xy/download"))
        self.assertEqual(status, 200)  # still serving

    def test_encrypted_download_decrypts_and_ranges_overlap(self):
        h = self.host("big.bin", "--e2ee", "--relay-only")
        fields, status, full = curl(h.url("/AbC123xy/download"))
        self.assertEqual((status, header(fields, "QVN-Mode")), (200, "HTTP+E2EE"))
        _, status, part = curl("-H", "Range: bytes=1000-", h.url("/AbC123xy/download"))
        self.assertEqual(status, 206)
        self.assertEqual(part, full[1000:])
        manifest = json.loads(curl(h.url("/e2ee/manifest"))[2])
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        pem = key.public_key().public_bytes(serialization.Encoding.PEM,
                                            serialization.PublicFormat.SubjectPublicKeyInfo).decode()
        _, status, raw = curl("-X", "POST", "-H", "Content-Type: application/json", "--data",
                              json.dumps({"publicKey": pem}), h.url("/e2ee/init"))
        self.assertEqual(status, 200, raw)
        init = json.loads(raw)
        oaep = padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
        content_key = key.decrypt(base64.b64decode(init["wrappedContentKey"]), oaep)
        nonce_base = key.decrypt(base64.b64decode(init["nonceBase"]), oaep)
        lab = labels()
        commit_key = HKDF(algorithm=hashes.SHA256(), length=32, salt=lab["COMMITMENT_SALT"],
                          info=lab["COMMITMENT_INFO"]).derive(content_key)
        name, size, chunk = manifest["filename"], manifest["filesize"], manifest["chunkSize"]
        message = lab["COMMITMENT_HEADER"] + chunk.to_bytes(8, "big") + size.to_bytes(8, "big") + name.encode()
        self.assertTrue(hmac.compare_digest(hmac.new(commit_key, message, hashlib.sha256).digest(),
                                            base64.b64decode(init["commitment"])))
        blocks = (size + chunk - 1) // chunk
        tags = json.loads(curl(h.url("/e2ee/tags?start=0&count=%d" % blocks))[2])["tags"]
        self.assertEqual([t["chunkIndex"] for t in tags], list(range(blocks)))
        plain = b""
        for t in tags:
            i = t["chunkIndex"]
            nonce = nonce_base[:8] + i.to_bytes(4, "big")
            aad = name.encode() + size.to_bytes(8, "big") + i.to_bytes(4, "big")
            plain += AESGCM(content_key).decrypt(nonce, full[i * chunk:(i + 1) * chunk] + base64.b64decode(t["tag"]),
                                                 aad)
        self.assertEqual(plain, self.big)

    def test_many_concurrent_downloads_get_identical_bytes(self):
        h = self.host("big.bin")
        results = [None] * 200
        errors = []

        def fetch(i):
            try:
                with urllib.request.urlopen(h.url("/AbC123xy/download"), timeout=60) as r:
                    results[i] = hashlib.sha256(r.read()).hexdigest()
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(200)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(errors, [])
        self.assertEqual(set(results), {hashlib.sha256(self.big).hexdigest()})

    def test_a_burst_of_clients_is_never_turned_away(self):
        # A short accept queue drops handshakes of a burst; each such client stalls for a
        # retransmission second or more, or is reset.
        h = self.host("ten.bin")
        private_namespace = os.readlink("/proc/self/ns/net") != os.readlink("/proc/%d/ns/net" % os.getppid())
        before = listen_counters()
        request = b"GET /AbC123xy/download HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        for _ in range(5):
            barrier = threading.Barrier(100)
            errors, bodies = [], []

            def fetch():
                try:
                    barrier.wait(30)
                    with socket.create_connection(("127.0.0.1", h.port), timeout=60) as s:
                        s.sendall(request)
                        data = b""
                        while chunk := s.recv(65536):
                            data += chunk
                    bodies.append(data.split(b"\r\n\r\n", 1)[1])
                except Exception as e:  # noqa: BLE001 - reported below
                    errors.append(repr(e))

            threads = [threading.Thread(target=fetch) for _ in range(100)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
            self.assertEqual(errors, [])
            self.assertEqual(bodies, [b"0123456789"] * 100)
        # The counters belong to the network namespace: only a private one is free of other tests.
        if private_namespace:
            self.assertEqual(listen_counters(), before)


def listen_counters():
    """ListenOverflows and ListenDrops of this network namespace."""
    lines = [l.split() for l in open("/proc/net/netstat") if l.startswith("TcpExt:")]
    values = dict(zip(lines[0][1:], lines[1][1:]))
    return values["ListenOverflows"], values["ListenDrops"]


if __name__ == "__main__":
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main(verbosity=2, warnings="ignore")
