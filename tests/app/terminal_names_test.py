#!/usr/bin/python3
"""Names that reach the terminal from outside: a server's file name on a download, a path on a share.
Control characters must arrive escaped, and the name a download reports is the name it saved."""
import http.server
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest

QVN = os.environ["QVN_BIN"]
CONTENT = b"content of the named file\n"
# ESC [2J clears the screen, CR returns to the line's start; the NUL ends the name for the file system.
HOSTILE = "evil%1B%5B2J%0Dname%00tail.txt"


class Hostile(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, with_body):
        if self.path != "/item":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(CONTENT)))
        self.send_header("Content-Disposition", "attachment; filename*=UTF-8''" + HOSTILE)
        self.end_headers()
        if with_body:
            self.wfile.write(CONTENT)

    def do_HEAD(self):
        self.answer(False)

    def do_GET(self):
        self.answer(True)


def unescape(text):
    """Undoes the escapes of printed text (ASCII controls only, as this test sends)."""
    text = re.sub(r"\\x([0-9a-f]{2})", lambda m: chr(int(m.group(1), 16)), text)
    return text.replace("\\r", "\r").replace("\\n", "\n").replace("\\t", "\t")


class TerminalNames(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qvn-names-")
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISABLE_ADDONS", "RAISE_EXCEPTION")}
        self.env.update({"QVN_STORAGE_LOCATION": self.work, "HOME": self.work, "DISPLAY": "", "WAYLAND_DISPLAY": ""})

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_download_prints_the_saved_name_escaped(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hostile)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        out = os.path.join(self.work, "out")
        os.makedirs(out)
        try:
            run = subprocess.run([QVN, "http://127.0.0.1:%d/item" % server.server_address[1], "-o", out],
                                 capture_output=True, env=self.env, cwd=self.work, timeout=120)
        finally:
            server.shutdown()
            server.server_close()
        stdout = run.stdout.decode("utf-8", "replace")
        self.assertEqual(run.returncode, 0, stdout + run.stderr.decode("utf-8", "replace"))
        for raw in ("\x1b", "\r", "\x00"):
            self.assertNotIn(raw, stdout)
        reported = re.search(r"^Downloaded: (.*)$", stdout, re.M)
        self.assertIsNotNone(reported, stdout)
        saved = os.listdir(out)
        self.assertEqual(len(saved), 1, saved)
        self.assertEqual(unescape(reported.group(1)), os.path.join(out, saved[0]))
        with open(os.path.join(out, saved[0]), "rb") as f:
            self.assertEqual(f.read(), CONTENT)

    def test_missing_share_path_is_printed_escaped(self):
        path = os.path.join(self.work, "no\x1b[2Jsuch\rfile")
        run = subprocess.run([QVN, "share", path], capture_output=True, env=self.env, cwd=self.work, timeout=60)
        printed = run.stdout.decode("utf-8", "replace") + run.stderr.decode("utf-8", "replace")
        self.assertEqual(run.returncode, 1, printed)
        self.assertIn('"%s" does not exist!' % path.replace("\x1b", "\\x1b").replace("\r", "\\r"), printed)
        self.assertNotIn("\x1b", printed)


if __name__ == "__main__":
    unittest.main(verbosity=2)
