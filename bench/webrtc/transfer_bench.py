"""Data-channel throughput: our sender to the CLI receiver and to headless Chromium, and
Chromium to Chromium in the same run. Prints MiB/s for each and the ratios."""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SHARE_HOST, QVN, ROOT, MIB = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
CHROMIUM = os.environ.get("CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"
FLAGS = ["--headless=new", *(["--no-sandbox"] if os.geteuid() == 0 else []), "--disable-gpu", "--no-first-run", "--allow-loopback-in-peer-connection",
         "--disable-features=WebRtcHideLocalIpsWithMdns", "--remote-debugging-port=0"]
sys.path.insert(0, os.path.join(ROOT, "tests", "webrtc"))
import chromium_page_test as page  # noqa: E402

B2B = """<!DOCTYPE html><script>
(async () => {
  const total = %d, block = 262144;
  const a = new RTCPeerConnection(), b = new RTCPeerConnection();
  // Complete descriptions (candidates included), as our sender hands out.
  const gathered = (pc) => new Promise((r) => pc.iceGatheringState === "complete" ? r()
    : pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && r()));
  const ch = a.createDataChannel("filetransfer", { ordered: true });
  let got = 0, t0 = 0;
  b.ondatachannel = (e) => { e.channel.binaryType = "arraybuffer"; e.channel.onmessage = (m) => {
    if (typeof m.data === "string") fetch("/result", { method: "POST", body: JSON.stringify({ bytes: got, seconds: (performance.now() - t0) / 1000 }) });
    else got += m.data.byteLength; }; };
  await a.setLocalDescription(await a.createOffer()); await gathered(a); await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer()); await gathered(b); await a.setRemoteDescription(b.localDescription);
  await new Promise((r) => ch.onopen = r);
  const buf = new Uint8Array(block); crypto.getRandomValues(buf.subarray(0, 65536));
  ch.bufferedAmountLowThreshold = 0;
  t0 = performance.now();
  for (let sent = 0; sent < total; sent += block) {
    ch.send(buf);
    if (ch.bufferedAmount > 0) await new Promise((r) => ch.onbufferedamountlow = r);
  }
  ch.send("EOF");
})();
</script>"""


def chromium_to_chromium(size):
    result = {}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = (B2B % size).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            result.update(json.loads(self.rfile.read(int(self.headers["Content-Length"]))))
            self.send_response(204)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    profile = tempfile.mkdtemp(prefix="bench-chromium-")
    browser = subprocess.Popen([CHROMIUM, *FLAGS, "--user-data-dir=" + profile,
                                "http://127.0.0.1:%d/" % server.server_address[1]],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 120
    while not result and time.time() < deadline:
        time.sleep(0.2)
    browser.kill()
    browser.wait()
    server.shutdown()
    shutil.rmtree(profile, ignore_errors=True)
    if not result:
        return None
    return result["bytes"] / result["seconds"] / 1048576


def to_cli(directory, size):
    host = subprocess.Popen([SHARE_HOST, "--dir", directory, "--file", "item.bin", "--uid", "AbC123xy",
                             "--base-dir", ROOT], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    port = int(host.stdout.readline().split()[1])
    out = os.path.join(directory, "out.bin")
    t0 = time.time()
    subprocess.run([QVN, "download", "http://127.0.0.1:%d/AbC123xy" % port, "-o", out], check=True,
                   capture_output=True)
    seconds = time.time() - t0
    host.send_signal(2)
    log, _ = host.communicate(timeout=60)
    assert "Finish transfer" in log, log
    assert os.path.getsize(out) == size
    os.remove(out)
    return size / seconds / 1048576


def to_page(size):
    page.SHARE_HOST, page.SOURCE_ROOT = SHARE_HOST, ROOT
    page.ChromiumPage.setUpClass()
    t = page.ChromiumPage("test_data_channel_plain_and_encrypted")
    t.setUp()
    try:
        t0 = time.time()
        _, result, _ = t.run_page(size)
        seconds = time.time() - t0
        assert result["test"]["p2p"] and result["test"]["bytes"] == size, result
        return size / seconds / 1048576
    finally:
        t.tearDown()


def main():
    size = MIB * 1048576
    directory = tempfile.mkdtemp(prefix="bench-webrtc-")
    try:
        with open(os.path.join(directory, "item.bin"), "wb") as f:
            for _ in range(MIB):
                f.write(os.urandom(1048576))
        b2b = chromium_to_chromium(size)
        cli = to_cli(directory, size)
        browser = to_page(size)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    ratio = (lambda ours: "ratio %.2fx" % (ours / b2b)) if b2b else (lambda ours: "ratio n/a")
    print("Chromium -> Chromium (peer):   " + ("%7.1f MiB/s" % b2b if b2b else "no result (page did not report)"))
    print("sender -> CLI receiver (ours): %7.1f MiB/s   %s" % (cli, ratio(cli)))
    print("sender -> Chromium page (ours):%7.1f MiB/s   %s" % (browser, ratio(browser)))
    print("(%d MiB each; the page figure includes page load and the sender's 0.047 s pause per block "
          "for a local Chrome receiver)" % MIB)


if __name__ == "__main__":
    main()
