// Headless Chromium opens the share's bare link, downloads through the page, and the saved bytes
// must equal the shared file: plain, end-to-end encrypted, streamed through the service worker, and
// with the static server unreachable.
// A share with WebRTC switched off (what `qvn share --force-relay` sets) must download over HTTP
// without the page ever asking for an offer.
// Usage: node page_download_test.mjs <qvn_server_host binary> [<qvn_webrtc_share_host binary>]
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import net from "node:net";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));

function findOnPath(name) {
  for (const dir of (process.env.PATH || "").split(":")) {
    const candidate = join(dir || ".", name);
    if (existsSync(candidate)) return candidate;
  }
  return null;
}
const { chromium } = await import(join(here, "node_modules", "playwright-core", "index.mjs"));

const hostBin = process.argv[2];
const webrtcHostBin = process.argv[3];
const sourceRoot = process.env.QVN_SOURCE_ROOT || resolve(here, "..", "..");
const UID = "AbC123xy";
const children = [];

function firstLine(child, pattern) {
  return new Promise((resolvePromise, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error("no start line")), 15000);
    lines.on("line", (line) => {
      const m = line.match(pattern);
      if (m) {
        clearTimeout(timer);
        resolvePromise(Number(m[1]));
      }
    });
    child.on("exit", (code) => reject(new Error("exited early with " + code)));
  });
}

async function startStaticStandIn() {
  const child = spawn("/usr/bin/python3", ["-u", "-m", "http.server", "--bind", "127.0.0.1", "0", "--directory",
    sourceRoot], { stdio: ["ignore", "pipe", "ignore"] });
  children.push(child);
  return firstLine(child, /port (\d+)/);
}

async function startHost(dir, file, extra, staticServer, bin = hostBin) {
  const child = spawn(bin, ["--dir", dir, "--file", file, "--uid", UID, "--base-dir", sourceRoot, ...extra], {
    stdio: ["ignore", "pipe", "inherit"],
    env: { ...process.env, STATIC_SERVER: staticServer },
  });
  children.push(child);
  return firstLine(child, /^PORT (\d+)/);
}

// Ends or tears down each side of a proxied connection with the other.
function closeTogether(client, upstream) {
  upstream.on("end", () => client.end());
  client.on("end", () => upstream.end());
  upstream.on("error", () => client.destroy());
  client.on("error", () => upstream.destroy());
}

// Starts the proxy's listener on a free loopback port and resolves with its state.
function listening(state) {
  return new Promise((done) => state.server.listen(0, "127.0.0.1", () => {
    state.port = state.server.address().port;
    done(state);
  }));
}

// Passes traffic to the server but cuts the first unranged download after `limit` bytes, and
// remembers whether a ranged request followed.
function flakyProxy(targetPort, limit) {
  const state = { cut: false, sawRange: false, server: null, port: 0 };
  state.server = net.createServer((client) => {
    const upstream = net.connect(targetPort, "127.0.0.1");
    let isDownload = null;
    let sent = 0;
    client.on("data", (d) => {
      if (isDownload === null) {
        const head = d.toString("latin1");
        const ranged = /\r\nrange:/i.test(head);
        isDownload = /^GET \/[^ ]*download /.test(head) && !ranged;
        if (ranged && /^GET \/[^ ]*download /.test(head)) state.sawRange = true;
      }
      upstream.write(d);
    });
    upstream.on("data", (d) => {
      if (isDownload && state.cut && sent > limit) return;
      if (isDownload && !state.cut) {
        sent += d.length;
        if (sent > limit) {
          // Deliver up to the limit, give the page time to read it, then break the connection.
          state.cut = true;
          client.write(d.subarray(0, d.length - (sent - limit)));
          upstream.pause();
          setTimeout(() => {
            client.destroy();
            upstream.destroy();
          }, 1000);
          return;
        }
      }
      client.write(d);
    });
    closeTogether(client, upstream);
  });
  return listening(state);
}

// Passes traffic through and records the method and path of every request it carries.
function recordingProxy(targetPort) {
  const state = { requests: [], server: null, port: 0 };
  state.server = net.createServer((client) => {
    const upstream = net.connect(targetPort, "127.0.0.1");
    client.on("data", (d) => {
      for (const m of d.toString("latin1").matchAll(/^(GET|POST|HEAD|PUT) (\S+) HTTP\/1\.[01]\r$/gm)) {
        state.requests.push(`${m[1]} ${m[2]}`);
      }
      upstream.write(d);
    });
    upstream.on("data", (d) => client.write(d));
    closeTogether(client, upstream);
  });
  return listening(state);
}

const sha = (bytes) => createHash("sha256").update(bytes).digest("hex");

async function downloadThroughPage(browser, url) {
  const context = await browser.newContext({ acceptDownloads: true });
  try {
    const page = await context.newPage();
    page.on("console", (m) => process.env.VERBOSE && console.log("page:", m.text()));
    await page.goto(url);
    const waiting = page.waitForEvent("download", { timeout: 60000 });
    await page.click("#download");
    const download = await waiting;
    const saved = await download.path();
    await page.waitForSelector("body[data-state=done]", { timeout: 60000 });
    const sink = await page.evaluate(() => document.body.dataset.sink);
    return { bytes: readFileSync(saved), name: download.suggestedFilename(), sink };
  } finally {
    await context.close();
  }
}

let failures = 0;
async function check(label, fn) {
  try {
    await fn();
    console.log("ok   " + label);
  } catch (error) {
    failures++;
    console.log("FAIL " + label + ": " + (error.stack || error));
  }
}

const dir = mkdtempSync(join(tmpdir(), "qvn-browser-"));
const content = randomBytes(3 * 262144 + 4321);
writeFileSync(join(dir, "report final.bin"), content);
// The user's browser: a setting, else whatever "chromium" is on PATH.
const executablePath = process.env.CHROMIUM || findOnPath("chromium") || "/usr/bin/chromium";
const browser = await chromium.launch({
  executablePath,
  headless: true,
  args: ["--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns", ...(process.getuid?.() === 0 ? ["--no-sandbox"] : [])],
});
try {
  const staticPort = await startStaticStandIn();
  const staticServer = `http://127.0.0.1:${staticPort}`;

  await check("plain download through the page at the bare link", async () => {
    const port = await startHost(dir, "report final.bin", [], staticServer);
    const { bytes, name } = await downloadThroughPage(browser, `http://127.0.0.1:${port}/${UID}`);
    if (name !== "report final.bin") throw new Error("saved as " + name);
    if (sha(bytes) !== sha(content)) throw new Error(`bytes differ (${bytes.length} vs ${content.length})`);
  });

  await check("end-to-end encrypted download decrypted in the browser", async () => {
    const port = await startHost(dir, "report final.bin", ["--e2ee"], staticServer);
    const { bytes } = await downloadThroughPage(browser, `http://127.0.0.1:${port}/${UID}`);
    if (sha(bytes) !== sha(content)) throw new Error(`bytes differ (${bytes.length} vs ${content.length})`);
  });

  await check("download streamed to disk through the service worker", async () => {
    const port = await startHost(dir, "report final.bin", [], staticServer);
    const { bytes, sink } = await downloadThroughPage(browser, `http://127.0.0.1:${port}/${UID}?sink=stream`);
    if (sink !== "stream") throw new Error("the service worker did not take the stream: " + sink);
    if (sha(bytes) !== sha(content)) throw new Error(`bytes differ (${bytes.length} vs ${content.length})`);
  });

  for (const [label, extra] of [["plain", []], ["encrypted", ["--e2ee"]]]) {
    await check(`${label} download resumes with Range after a broken connection`, async () => {
      const port = await startHost(dir, "report final.bin", extra, staticServer);
      const proxy = await flakyProxy(port, 400000);
      try {
        const { bytes } = await downloadThroughPage(browser, `http://127.0.0.1:${proxy.port}/${UID}?debug=1`);
        if (!proxy.cut || !proxy.sawRange) throw new Error(`cut=${proxy.cut} ranged=${proxy.sawRange}`);
        if (sha(bytes) !== sha(content)) throw new Error(`bytes differ (${bytes.length} vs ${content.length})`);
      } finally {
        proxy.server.close();
      }
    });
  }

  await check("plain download with the static server unreachable", async () => {
    const port = await startHost(dir, "report final.bin", ["--relay-only"], "http://127.0.0.1:9");
    const { bytes } = await downloadThroughPage(browser, `http://127.0.0.1:${port}/${UID}`);
    if (sha(bytes) !== sha(content)) throw new Error("bytes differ");
  });

  // The same sender with and without WebRTC: the second row shows that the proxy would see the
  // page's signalling if it happened.
  const SIGNALLING = /^(GET|POST) \/[^ ]*\/(offer|answer|candidate|complete)\b/;
  for (const [label, extra, signals] of [["force-relay share downloads over HTTP only", ["--relay-only"], false],
                                         ["share with WebRTC on asks for an offer", [], true]]) {
    await check(label, async () => {
      if (!webrtcHostBin) throw new Error("no WebRTC share host given");
      const port = await startHost(dir, "report final.bin", extra, staticServer, webrtcHostBin);
      const proxy = await recordingProxy(port);
      try {
        const { bytes } = await downloadThroughPage(browser, `http://127.0.0.1:${proxy.port}/${UID}`);
        if (sha(bytes) !== sha(content)) throw new Error(`bytes differ (${bytes.length} vs ${content.length})`);
        const signalling = proxy.requests.filter((r) => SIGNALLING.test(r));
        if (signals !== signalling.some((r) => r.startsWith(`GET /${UID}/offer`))) {
          throw new Error("requests seen: " + proxy.requests.join(", "));
        }
        if (!signals) {
          if (signalling.length) throw new Error("signalling on a relay-only share: " + signalling.join(", "));
          if (!proxy.requests.some((r) => /^GET \/[^ ]*download\b/.test(r))) {
            throw new Error("no HTTP download: " + proxy.requests.join(", "));
          }
        }
      } finally {
        proxy.server.close();
      }
    });
  }
} finally {
  await browser.close();
  for (const child of children) child.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}
console.log(failures ? `${failures} failed` : "all passed");
process.exit(failures ? 1 : 0);
