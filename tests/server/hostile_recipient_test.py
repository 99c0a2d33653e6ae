#!/usr/bin/python3
"""The sharing server with its WebRTC sender, attacked the way anyone holding the link can.

Usage: hostile_recipient_test.py <qvn_webrtc_share_host binary>
Runs inside a loopback-only network namespace (tests/loopback-only.sh).
"""
import base64
import concurrent.futures
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HOST_BIN = sys.argv.pop(1)
UID = "AbC123xy"
CONTENT = b"the shared item\n"


def nested(levels):
    """An object nesting `levels` deep, six bytes a level: 70,000 levels are about 420 KB."""
    return b'{"a":' * levels + b"1" + b"}" * levels


class Host:
    """One share host process; its standard error is collected as it arrives."""

    def __init__(self, *extra, env=None, nofile=None):
        self.dir = tempfile.mkdtemp(prefix="qvn-hostile-")
        with open(os.path.join(self.dir, "item.txt"), "wb") as f:
            f.write(CONTENT)
        environment = dict(os.environ, **(env or {}))

        def limits():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.proc = subprocess.Popen(
            [HOST_BIN, "--dir", self.dir, "--file", "item.txt", "--uid", UID, "--base-dir", self.dir,
             "--no-ice-servers", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment, preexec_fn=limits)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("PORT "):
            raise RuntimeError("host did not start: " + line + self.proc.stderr.read().decode())
        self.port = int(line.split()[1])
        self.errors = []
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()

    def _collect(self):
        for line in self.proc.stderr:
            self.errors.append(line.decode("utf-8", "replace"))

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def request(self, raw, timeout=30):
        """Sends raw bytes on a fresh connection and returns everything the server answers."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(raw)
            s.shutdown(socket.SHUT_WR)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return data
                data += chunk

    def post(self, path, body, headers=b""):
        return self.request(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n%s\r\n" % (path, len(body), headers)
                            + body)

    def get(self, path, headers=b""):
        return self.request(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n%s\r\n" % (path, headers))

    def stop(self):
        """Stops the host; its standard error, complete."""
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(30)
        self.reader.join(10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return "".join(self.errors)


def status(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None


def body(answer):
    return answer.split(b"\r\n\r\n", 1)[1]


class HostileRecipient(unittest.TestCase):
    def test_deeply_nested_bodies_are_refused_on_every_json_route(self):
        host = Host(env={"JS_LOG_TO_SERVER_DEBUG": "True"})
        try:
            routes = [b"/%s/answer" % UID.encode(), b"/%s/candidate" % UID.encode(), b"/%s/complete" % UID.encode(),
                      b"/e2ee/init", b"/debug/log"]
            attack = nested(70000)
            self.assertLess(len(attack), 1 << 20, "the attack fits the body limit")
            for route in routes:
                answer = host.post(route, attack)
                self.assertEqual(status(answer), 400, route)
                self.assertIsNone(host.proc.poll(), "the host died on %s" % route)
            # Real bodies, and nesting well beyond theirs, are still served.
            self.assertEqual(body(host.post(routes[0], b'{"peerId": "nobody", "type": "answer", "sdp": "x"}')), b"skip")
            self.assertEqual(body(host.post(routes[2], b'{"peerId": "nobody", "extra": ' + nested(30) + b"}")), b"skip")
            self.assertEqual(body(host.get(b"/%s/download" % UID.encode())), CONTENT)
        finally:
            host.stop()

    def test_unanswered_offers_give_their_descriptors_back(self):
        # Under the common limit of 1,024 descriptors; offers time out after one second.
        host = Host(env={"WEBRTC_SENDER_OFFER_TIMEOUT": "1"}, nofile=1024)
        peak = [0]
        done = threading.Event()

        def watch():
            while not done.is_set():
                peak[0] = max(peak[0], host.descriptors())
                time.sleep(0.01)

        watcher = threading.Thread(target=watch, daemon=True)
        try:
            start = host.descriptors()
            watcher.start()
            offer = b"/%s/offer" % UID.encode()
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                answers = list(pool.map(lambda _: host.get(offer), range(200)))
            # Offers beyond the pending limit fail at once, and the receiver falls back to HTTP.
            statuses = [status(a) for a in answers]
            self.assertEqual(set(statuses) - {200, 500}, set(), statuses)
            self.assertGreater(statuses.count(200), 0)
            for refused in (a for a in answers if status(a) == 500):
                self.assertIn(b"Too many pending WebRTC offers", refused)
            done.set()
            watcher.join()
            self.assertLess(peak[0], 768, "a burst of offers took most descriptors")
            deadline = time.time() + 60
            while host.descriptors() > start + 2 and time.time() < deadline:
                time.sleep(0.2)
            self.assertLessEqual(host.descriptors(), start + 2, "descriptors held after the offers timed out")
            self.assertEqual(body(host.get(b"/%s/download" % UID.encode())), CONTENT)
        finally:
            done.set()
            log = host.stop()
        self.assertNotIn("Too many open files", log)

    def test_user_names_cannot_forge_log_lines(self):
        host = Host("--password", "pw-secret", "--log-level", "info")
        forged = "2026-01-01 00:00:00,000 [INFO] DownloadHandler: Authentication successful for user: 'qvn'"
        try:
            for user in ["evil\n" + forged, "evil\r" + forged, "evil\x1b[2K\x1b[1G" + forged]:
                token = base64.b64encode((user + ":wrong").encode())
                answer = host.get(b"/%s/download" % UID.encode(), b"Authorization: Basic " + token + b"\r\n")
                self.assertEqual(status(answer), 401)
            good = base64.b64encode(b"qvn:pw-secret")
            answer = host.get(b"/%s/download" % UID.encode(), b"Authorization: Basic " + good + b"\r\n")
            self.assertEqual(body(answer), CONTENT)
        finally:
            log = host.stop()
        lines = log.splitlines()
        self.assertFalse([l for l in lines if l.startswith(forged[:20])], log)
        self.assertFalse([l for l in lines if "\x1b" in l or "\r" in l], log)
        self.assertIn("Invalid credentials for user 'evil\\n2026-01-01", log)
        self.assertIn("Invalid credentials for user 'evil\\x1b[2K", log)
        self.assertEqual(sum("Authentication successful for user: 'qvn'" in l for l in lines), 1, log)
        self.assertNotIn("pw-secret", log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
