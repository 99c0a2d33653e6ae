"""Headless Chromium receives through the page: over the data channel (plain and encrypted) and
over HTTP with ?webrtc=off. Runs inside a loopback-only network namespace (tests/loopback-only.sh).

The page is the shipped one, with two test-only changes in a copy of the static tree: the P2P hook
re-exports WebRTC.js behind a checksum of every byte the page writes, and the download starts by
itself and reports its end through the page's debug-log route.
Usage: chromium_page_test.py SHARE_HOST SOURCE_ROOT
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zlib
import json
import functools
import http.server
import threading

SHARE_HOST = SOURCE_ROOT = None
CHROMIUM = os.environ.get("CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"
# Chromium refuses to start as root with its sandbox; other users keep it.
ROOT_ONLY_FLAGS = ["--no-sandbox"] if hasattr(os, "geteuid") and os.geteuid() == 0 else []

HOOK = """
import { tryP2PDownload as direct } from "/static/js/WebRTC.js";
import { crc32 } from "/static/js/TestCrc.js";
window.QVN_TEST = { crc: 0, bytes: 0, p2p: false };
export async function tryP2PDownload(ctx) {
  const sink = {
    write: async (b) => { window.QVN_TEST.crc = crc32(b, window.QVN_TEST.crc); window.QVN_TEST.bytes += b.length;
                          return ctx.sink.write(b); },
    close: () => ctx.sink.close(), abort: () => ctx.sink.abort(),
  };
  const ok = await direct({ ...ctx, sink });
  window.QVN_TEST.p2p = ok;
  if (!ok) { window.QVN_TEST.crc = 0; window.QVN_TEST.bytes = 0; }
  return ok;
}
"""
CRC = """
const table = new Uint32Array(256).map((_, n) => { let c = n; for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1; return c >>> 0; });
export function crc32(bytes, crc) { let c = ~crc >>> 0; for (let i = 0; i < bytes.length; i++) c = table[(c ^ bytes[i]) & 0xff] ^ (c >>> 8); return ~c >>> 0; }
"""
# Starts the download and reports the outcome through /debug/log.
DRIVER = """<script type="module">
const report = (message) => fetch("/debug/log", { method: "POST", headers: { "Content-Type": "application/json" },
  body: JSON.stringify({ category: "RESULT", message, timestamp: "t", sessionId: "testtest" }) });
setTimeout(() => document.getElementById("download").click(), 300);
const timer = setInterval(() => {
  const state = document.body.dataset.state;
  if (state === "done" || state === "error") {
    clearInterval(timer);
    report(JSON.stringify({ state, status: document.getElementById("status").textContent, test: window.QVN_TEST || null }));
  }
}, 200);
</script>
</body>"""


def make_static(base):
    shutil.copytree(os.path.join(SOURCE_ROOT, "static"), os.path.join(base, "static"))
    js = os.path.join(base, "static", "js")
    with open(os.path.join(js, "P2PHook.js"), "w") as f:
        f.write(HOOK)
    with open(os.path.join(js, "TestCrc.js"), "w") as f:
        f.write(CRC)
    page = os.path.join(base, "static", "index.html")
    with open(page) as f:
        html = f.read()
    with open(page, "w") as f:
        f.write(html.replace("</body>", DRIVER, 1))


def start_static_server():
    """Stand-in for the static server that hosts the two proxied page scripts."""
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=SOURCE_ROOT)
    handler.log_message = lambda *args: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class ChromiumPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.static = start_static_server()

    @classmethod
    def tearDownClass(cls):
        cls.static.shutdown()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qvn-webrtc-page-")
        make_static(self.dir)
        os.makedirs(os.path.join(self.dir, "shared"))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_page(self, size, *host_args, query=""):
        data = os.urandom(size)
        with open(os.path.join(self.dir, "shared", "item.bin"), "wb") as f:
            f.write(data)
        env = dict(os.environ, JS_LOG_TO_SERVER_DEBUG="True",
                   STATIC_SERVER="http://127.0.0.1:%d" % self.static.server_address[1])
        host = subprocess.Popen([SHARE_HOST, "--dir", os.path.join(self.dir, "shared"), "--file", "item.bin",
                                 "--uid", "AbC123xy", "--base-dir", self.dir, *host_args],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        port = int(host.stdout.readline().split()[1])
        profile = tempfile.mkdtemp(prefix="chromium-", dir=self.dir)
        browser = subprocess.Popen(
            [CHROMIUM, "--headless=new", *ROOT_ONLY_FLAGS, "--disable-gpu", "--no-first-run",
             "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
             "--user-data-dir=" + profile, "--remote-debugging-port=0",
             "http://127.0.0.1:%d/AbC123xy%s" % (port, query)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        result, lines = None, []
        deadline = time.time() + 120
        try:
            while time.time() < deadline and result is None:
                line = host.stdout.readline()
                if not line:
                    break
                lines.append(line)
                if "[RESULT]" in line:
                    result = json.loads(line.split("] ", 4)[-1])
        finally:
            browser.kill()
            browser.wait()
            host.send_signal(2)
            rest, _ = host.communicate(timeout=30)
            lines.append(rest)
        self.assertIsNotNone(result, "".join(lines))
        return data, result, "".join(lines)

    def test_data_channel_plain_and_encrypted(self):
        for args in ([], ["--e2ee"]):
            with self.subTest(args=args):
                data, result, log = self.run_page(3 * 1048576 + 12345, *args)
                self.assertEqual(result["state"], "done", result)
                self.assertTrue(result["test"]["p2p"], log)
                self.assertEqual(result["test"]["bytes"], len(data))
                self.assertEqual(result["test"]["crc"], zlib.crc32(data))
                self.assertIn("Finish transfer", log)

    def test_webrtc_off_uses_http(self):
        data, result, log = self.run_page(300000, query="?webrtc=off")
        self.assertEqual(result["state"], "done", result)
        self.assertNotIn("Finish transfer", log)


if __name__ == "__main__":
    SHARE_HOST, SOURCE_ROOT = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
