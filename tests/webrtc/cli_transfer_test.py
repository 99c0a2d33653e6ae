"""qvn download against a real sharing server with the WebRTC sender, all on loopback.

Run inside a loopback-only network namespace (tests/loopback-only.sh). Usage:
    cli_transfer_test.py SHARE_HOST QVN
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

SHARE_HOST = QVN = None
CHUNK = 262144


class Share:
    """One sharing server process; stops on exit and keeps its output."""

    def __init__(self, directory, name, *extra):
        self.proc = subprocess.Popen(
            [SHARE_HOST, "--dir", directory, "--file", name, "--uid", "AbC123xy",
             "--base-dir", os.environ["QVN_SOURCE_ROOT"], *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError("share host did not start: " + line + self.proc.stdout.read())
        self.url = "http://127.0.0.1:%d/AbC123xy" % int(line.split()[1])
        self.output = None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(2)
        try:
            out, _ = self.proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
        self.output = out
        return out

    def wait(self, timeout=60):
        out, _ = self.proc.communicate(timeout=timeout)
        self.output = out
        return out


def download(url, output, *args, env=None, timeout=180):
    full_env = dict(os.environ)
    full_env.update({"WEBRTC_CLI_CONNECTION_TIMEOUT": "20"})
    full_env.update(env or {})
    return subprocess.run([QVN, "download", url, "-o", output, *args], capture_output=True, text=True,
                          env=full_env, timeout=timeout)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class CliTransfer(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qvn-webrtc-cli-")
        self.shares = []

    def tearDown(self):
        for s in self.shares:
            s.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def item(self, size, name="item.bin"):
        path = os.path.join(self.dir, "shared", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return path

    def share(self, name, *extra):
        s = Share(os.path.join(self.dir, "shared"), name, *extra)
        self.shares.append(s)
        return s

    def out(self, name="out.bin"):
        return os.path.join(self.dir, name)

    def assertSame(self, a, b):
        self.assertEqual(os.path.getsize(a), os.path.getsize(b))
        self.assertEqual(digest(a), digest(b))

    def test_file_over_data_channel_counts_once(self):
        src = self.item(3 * 1048576 + 4321)
        s = self.share("item.bin", "--max-downloads", "1")
        r = download(s.url, self.out())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertSame(src, self.out())
        host = s.wait()
        self.assertIn("Finish transfer", host, "the data channel carried the item")
        self.assertIn("DOWNLOADS 1", host)

    def test_encrypted_file_and_aligned_resume(self):
        src = self.item(5 * CHUNK + 999)
        s = self.share("item.bin", "--e2ee")
        r = download(s.url, self.out())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertSame(src, self.out())
        # A partial file that ends inside a block resumes from that block's start.
        with open(src, "rb") as f, open(self.out("part.bin"), "wb") as g:
            g.write(f.read(2 * CHUNK + 1234))
        r = download(s.url, self.out("part.bin"), "--resume")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Resuming WebRTC download", r.stdout)
        self.assertSame(src, self.out("part.bin"))
        self.assertEqual(s.stop().count("Finish transfer"), 2)

    def test_folder_archive(self):
        folder = os.path.join(self.dir, "shared", "album")
        os.makedirs(os.path.join(folder, "sub"))
        files = {"a.txt": b"hello\n", "sub/b.bin": os.urandom(700000)}
        for rel, data in files.items():
            with open(os.path.join(folder, rel), "wb") as f:
                f.write(data)
        s = self.share("album")
        r = download(s.url, self.out("album.zip"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with zipfile.ZipFile(self.out("album.zip")) as z:
            self.assertIsNone(z.testzip())
            got = {n.split("/", 1)[1]: z.read(n) for n in z.namelist() if not n.endswith("/")}
        self.assertEqual(got, files)
        self.assertIn("Finish transfer", s.stop())

    def test_resume_plain_from_offset(self):
        src = self.item(3 * 1048576)
        with open(src, "rb") as f, open(self.out(), "wb") as g:
            g.write(f.read(1048576 + 17))
        s = self.share("item.bin")
        r = download(s.url, self.out(), "--resume")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertSame(src, self.out())
        self.assertIn("Finish transfer", s.stop())

    def test_faults_end_in_complete_http_fallback(self):
        src = self.item(2 * 1048576 + 5)
        cases = [
            ("stall", {"WEBRTC_CLI_SIMULATE_STALL": "True"}),
            ("ice", {"WEBRTC_CLI_SIMULATE_ICE_FAILURE": "True"}),
            ("hang", {"WEBRTC_CLI_SIMULATE_CONNECTION_HANG": "True", "WEBRTC_CLI_CONNECTION_TIMEOUT": "3"}),
        ]
        for name, env in cases:
            with self.subTest(name):
                s = self.share("item.bin", "--e2ee") if name == "stall" else self.share("item.bin")
                out = self.out(name + ".bin")
                started = time.monotonic()
                r = download(s.url, out, "--log-level", "DEBUG", env=env)
                elapsed = time.monotonic() - started
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertSame(src, out)
                log = r.stdout + r.stderr
                host = s.stop()
                if name == "ice":
                    self.assertNotIn("Finish transfer", host, "the offer route failed before any peer existed")
                if name == "stall":
                    self.assertIn("Simulated network stall at", log)
                if name == "hang":
                    # The channel is ignored, so only the connection time-out ends the attempt.
                    self.assertIn("Simulating connection hang - ignoring data channel", log)
                    self.assertGreaterEqual(elapsed, 3.0)

    def test_disabled_fallback_reports_the_webrtc_error(self):
        self.item(1000)
        s = self.share("item.bin")
        r = download(s.url, self.out(), env={"WEBRTC_CLI_SIMULATE_ICE_FAILURE": "True",
                                              "DISABLE_HTTP_FALLBACK": "True"})
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("Download failed:", r.stdout + r.stderr)
        self.assertIn("500", r.stdout + r.stderr)


if __name__ == "__main__":
    SHARE_HOST, QVN = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
