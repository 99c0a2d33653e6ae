// Headless Chromium for the data-channel benchmark (driven by transfer_bench.py); prints one JSON
// line {bytes, seconds, ...}.
//   node browser_bench.mjs b2b BYTES        two peer connections in one page, one sends to the other
//   node browser_bench.mjs page URL BYTES   the share's download page: click, wait until it is done
import http from "node:http";
import { existsSync, statSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("../..", import.meta.url));
const { chromium } = await import(join(root, "tests", "browser", "node_modules", "playwright-core", "index.mjs"));
const executablePath = process.env.CHROMIUM || (existsSync("/usr/bin/chromium") ? "/usr/bin/chromium" : "chromium");
const FLAGS = ["--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
  ...(process.getuid?.() === 0 ? ["--no-sandbox"] : [])];
const LIMIT_MS = 600000;

// The comparison: the same message size (256 KiB), the same ordered channel and the same
// stop-and-wait flow control on bufferedamountlow (threshold 0) as our sender. Timed from the
// offer to the "EOF" at the receiver, like the other figures that include their signalling.
//
// Chromium signals host candidates only for interfaces it may reveal: without a media permission
// just the one carrying the default route. A loopback-only namespace has no default route, so
// neither side signalled a candidate and the channel never opened (our sender gets through because
// it offers 127.0.0.1 and Chromium answers from an unsignalled socket). A fake microphone grant
// lifts that limit; it touches gathering only, not the transport.
const B2B_PAGE = `<!DOCTYPE html><title>b2b</title><script>
window.runBench = async (total) => {
  const block = 262144;
  const media = await navigator.mediaDevices.getUserMedia({ audio: true });
  const t0 = performance.now();
  const a = new RTCPeerConnection(), b = new RTCPeerConnection();
  const gathered = (pc) => new Promise((r) => pc.iceGatheringState === "complete" ? r()
    : pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && r()));
  const ch = a.createDataChannel("filetransfer", { ordered: true });
  let got = 0;
  const done = new Promise((resolve) => {
    b.ondatachannel = (e) => {
      e.channel.binaryType = "arraybuffer";
      e.channel.onmessage = (m) => {
        if (typeof m.data === "string") resolve((performance.now() - t0) / 1000);
        else got += m.data.byteLength;
      };
    };
  });
  await a.setLocalDescription(await a.createOffer()); await gathered(a); await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer()); await gathered(b); await a.setRemoteDescription(b.localDescription);
  await new Promise((r) => ch.readyState === "open" ? r() : ch.onopen = r);
  media.getTracks().forEach((t) => t.stop());
  const buf = new Uint8Array(block);
  crypto.getRandomValues(buf.subarray(0, 65536));
  ch.bufferedAmountLowThreshold = 0;
  for (let sent = 0; sent < total; sent += block) {
    ch.send(sent + block <= total ? buf : buf.subarray(0, total - sent));
    if (ch.bufferedAmount > 0) await new Promise((r) => ch.onbufferedamountlow = r);
  }
  ch.send("EOF");
  const seconds = await done;
  a.close(); b.close();
  return { bytes: got, seconds };
};
</script>`;

function withLimit(promise, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(what + ": no result within " + LIMIT_MS / 1000 + " s")), LIMIT_MS);
  })]).finally(() => clearTimeout(timer));
}

async function browserToBrowser(total) {
  const server = http.createServer((req, res) => {
    res.setHeader("Content-Type", "text/html");
    res.end(B2B_PAGE);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const browser = await chromium.launch({
    executablePath, headless: true,
    args: [...FLAGS, "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream"],
  });
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    return await withLimit(page.evaluate((n) => window.runBench(n), total), "browser to browser");
  } finally {
    await browser.close();
    server.close();
  }
}

async function downloadPage(url, total) {
  const browser = await chromium.launch({ executablePath, headless: true, args: FLAGS });
  try {
    const context = await browser.newContext({ acceptDownloads: true });
    const page = await context.newPage();
    let viaDataChannel = null;
    page.on("console", (m) => {
      const match = m.text().match(/received (\d+) bytes over the data channel/);
      if (match) viaDataChannel = Number(match[1]);
    });
    await page.goto(url);
    await page.waitForSelector("body[data-state=ready]");
    const saved = page.waitForEvent("download", { timeout: LIMIT_MS });
    const t0 = Date.now();
    await page.click("#download");
    await page.waitForSelector("body[data-state=done], body[data-state=error]", { timeout: LIMIT_MS });
    const state = await page.evaluate(() => [document.body.dataset.state, document.body.dataset.sink]);
    // The end is the saved file, not only the page's last write.
    const path = await (await saved).path();
    const seconds = (Date.now() - t0) / 1000;
    const bytes = statSync(path).size;
    await context.close();
    return { bytes, seconds, state: state[0], sink: state[1], viaDataChannel };
  } finally {
    await browser.close();
  }
}

const [mode, ...rest] = process.argv.slice(2);
let result;
if (mode === "b2b") result = await browserToBrowser(Number(rest[0]));
else if (mode === "page") result = await downloadPage(rest[0], Number(rest[1]));
else throw new Error("usage: browser_bench.mjs b2b BYTES | page URL BYTES");
console.log(JSON.stringify(result));
