// A real browser opens the share's bare link and downloads through the page; the saved bytes must
// equal the shared file. One table of cases runs in the browser named on the command line
// (chromium or firefox): plain, end-to-end encrypted (also with no static server at all, and with
// the static server's default address, which cannot resolve in the loopback-only namespace),
// streamed through the service worker, resumed after a broken connection, over the data channel
// and, when the browser offers no address of its own, over HTTP at once. An encrypted share whose
// manifest or key exchange goes missing ends in an error and saves nothing. Screenshots before,
// during and after a download land in <build>/tests/browser/artifacts/<browser>/.
// Usage: node page_download_test.mjs chromium|firefox <qvn_server_host> <qvn_webrtc_share_host>
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import net from "node:net";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import { launchBrowser } from "./browsers.mjs";
import { linkKeyCase } from "./link_key_case.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const [kind, hostBin, webrtcHostBin] = process.argv.slice(2);
// The command line names the share hosts: a clean-up of stray hosts by name must not end this
// test (it would take the browsers down with it).
process.title = `node page_download_test ${kind}`;
const sourceRoot = process.env.QVN_SOURCE_ROOT || resolve(here, "..", "..");
const artifacts = join(process.env.QVN_BINARY_DIR || tmpdir(), "tests", "browser", "artifacts", kind);
mkdirSync(artifacts, { recursive: true });
const UID = "AbC123xy";
const FILE = "report final.bin";
// The address the program uses when STATIC_SERVER is not set, read from its source.
const DEFAULT_STATIC_SERVER = readFileSync(join(sourceRoot, "bases/kernel/Settings.hpp"), "utf8")
  .match(/DEFAULT_STATIC_SERVER = "([^"]+)"/)[1];
const children = [];

function lineMatching(lines, pattern, what) {
  return new Promise((resolvePromise, reject) => {
    const timer = setTimeout(() => reject(new Error("no " + what)), 15000);
    const seen = (line) => {
      const m = line.match(pattern);
      if (!m) return false;
      clearTimeout(timer);
      resolvePromise(m);
      return true;
    };
    if (lines.history.some(seen)) return;
    lines.waiters.push(seen);
  });
}

// A sharing server; its console lines are kept (the terminal's progress line among them).
async function startHost(extra, { bin = hostBin, staticServer } = {}) {
  const env = { ...process.env };
  if (staticServer === undefined) delete env.STATIC_SERVER;
  else env.STATIC_SERVER = staticServer;
  const child = spawn(bin, ["--dir", dir, "--file", FILE, "--uid", UID, "--base-dir", sourceRoot, ...extra],
    { stdio: ["ignore", "pipe", "inherit"], env });
  children.push(child);
  const lines = { history: [], waiters: [] };
  createInterface({ input: child.stdout }).on("line", (line) => {
    lines.history.push(line);
    lines.waiters = lines.waiters.filter((w) => !w(line));
  });
  child.on("exit", (code) => lines.waiters.forEach((w) => w(`exited early with ${code}`)));
  const port = Number((await lineMatching(lines, /^PORT (\d+)/, "start line"))[1]);
  return { port, lines, url: `http://127.0.0.1:${port}/${UID}` };
}

async function startStaticStandIn() {
  const child = spawn("/usr/bin/python3", ["-u", "-m", "http.server", "--bind", "127.0.0.1", "0", "--directory",
    sourceRoot], { stdio: ["ignore", "pipe", "ignore"] });
  children.push(child);
  const lines = { history: [], waiters: [] };
  createInterface({ input: child.stdout }).on("line", (line) => {
    lines.history.push(line);
    lines.waiters = lines.waiters.filter((w) => !w(line));
  });
  return `http://127.0.0.1:${(await lineMatching(lines, /port (\d+)/, "static server"))[1]}`;
}

// Ends or tears down each side of a proxied connection with the other.
function closeTogether(client, upstream) {
  upstream.on("end", () => client.end());
  client.on("end", () => upstream.end());
  upstream.on("error", () => client.destroy());
  client.on("error", () => upstream.destroy());
}

function listening(state) {
  return new Promise((done) => state.server.listen(0, "127.0.0.1", () => {
    state.port = state.server.address().port;
    state.url = `http://127.0.0.1:${state.port}/${UID}`;
    done(state);
  }));
}

// Passes traffic to the server. The first unranged download stops after `limit` bytes: "cut"
// breaks that connection (the page must resume with a Range), "hold" keeps it until release().
// `answers` maps a request-line pattern to a response the proxy gives itself. Every request line
// is recorded.
function proxy(targetPort, { limit = 0, mode = "cut", answers = [] } = {}) {
  const state = { requests: [], stopped: false, sawRange: false, server: null, port: 0 };
  let releaseHeld = null;
  state.reached = new Promise((r) => (state.markReached = r));
  state.release = () => releaseHeld && releaseHeld();
  // A held download also pauses half-way until the test has seen the page draw those bytes, so that
  // the page has two samples apart in time to measure a speed from.
  let resumeHalf = null;
  state.half = new Promise((r) => (state.markHalf = r));
  state.continueHalf = () => resumeHalf && resumeHalf();
  state.server = net.createServer((client) => {
    let upstream = null;
    let gated = null;
    let sent = 0;
    client.on("data", (d) => {
      if (gated === null) {
        const head = d.toString("latin1");
        const line = head.split("\r\n")[0];
        state.requests.push(line.replace(/ HTTP\/1\.[01]$/, ""));
        const canned = answers.find(([pattern]) => pattern.test(line));
        if (canned) {
          client.end(canned[1]);
          gated = false;
          return;
        }
        const ranged = /\r\nrange:/i.test(head);
        const isDownload = /^GET \/[^ ]*download /.test(line);
        if (ranged && isDownload) state.sawRange = true;
        gated = limit > 0 && isDownload && !ranged && !state.stopped;
        upstream = net.connect(targetPort, "127.0.0.1");
        const half = Math.floor(limit / 2);
        const onChunk = (chunk) => {
          if (!gated) return client.write(chunk);
          if (mode !== "cut" && sent < half && sent + chunk.length >= half) {
            const first = half - sent;
            sent = half;
            client.write(chunk.subarray(0, first));
            upstream.pause();
            resumeHalf = () => {
              resumeHalf = null;
              if (first < chunk.length) onChunk(chunk.subarray(first));
              if (gated) upstream.resume();
            };
            state.markHalf();
            return;
          }
          sent += chunk.length;
          if (sent <= limit) return client.write(chunk);
          state.stopped = true;
          gated = false;
          client.write(chunk.subarray(0, chunk.length - (sent - limit)));
          upstream.pause();
          state.markReached();
          if (mode === "cut") {
            // Give the page time to read what it got, then break the connection.
            setTimeout(() => {
              client.destroy();
              upstream.destroy();
            }, 1000);
          } else {
            releaseHeld = () => {
              client.write(chunk.subarray(chunk.length - (sent - limit)));
              upstream.resume();
            };
          }
        };
        upstream.on("data", onChunk);
        closeTogether(client, upstream);
      }
      if (upstream) upstream.write(d);
    });
  });
  return listening(state);
}

async function until(check, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const sha = (bytes) => createHash("sha256").update(bytes).digest("hex");

function sameBytes(bytes) {
  if (sha(bytes) !== sha(content)) throw new Error(`bytes differ (${bytes.length} vs ${content.length})`);
}

// The page must never show a bar that disagrees with its percentage text.
function checkBarMatchesText(trace) {
  for (const entry of trace) {
    const m = entry.text.match(/^(\d+(?:\.\d)?)%/);
    if (!m || entry.width === null) continue;
    if (Math.abs(Number(m[1]) - entry.width) > 0.6) {
      throw new Error(`bar at ${entry.width.toFixed(1)}% while the text says "${entry.text}"`);
    }
  }
}

async function shoot(session, name) {
  await session.screenshot(join(artifacts, `${name}.png`));
}

// Opens the page, checks what it says before the download, downloads, and returns the saved file
// and the page's trace. shots: file name stem for screenshots; hold: the proxy holding the
// download half-way, for the "during" screenshot.
async function downloadThroughPage(session, url, { shots, hold, expectError = false } = {}) {
  await session.goto(url);
  await session.waitFor("body[data-state=ready]");
  if (shots) await shoot(session, `${shots}-before`);
  await session.click("#download");
  if (hold) {
    await hold.half;
    await until(async () => {
      const trace = await session.trace();
      return trace.length > 0 && trace[trace.length - 1].width > 0;
    }, "the first half of the held download on the page");
    hold.continueHalf();
    await hold.reached;
    // The page has drawn the bytes that got through, with its path, speed and time left.
    await session.waitFor("body[data-path] #progress-text:not(:empty)");
    await session.waitFor("body[data-state=downloading]");
    await until(async () => {
      const trace = await session.trace();
      const last = trace[trace.length - 1];
      return last && last.status.includes(" left") && last.width > 0;
    }, "the held download's progress");
    if (shots) await shoot(session, `${shots}-during`);
    hold.release();
  }
  await session.waitFor("body[data-state=done], body[data-state=error]", 60000);
  const [state, status] = await session.evaluate(() => [document.body.dataset.state,
    document.getElementById("status").textContent]);
  if (state !== (expectError ? "error" : "done")) throw new Error(`the page ended in ${state}: ${status}`);
  if (shots) await shoot(session, `${shots}-after`);
  const trace = await session.trace();
  checkBarMatchesText(trace);
  if (expectError) return { trace, downloads: session.downloads() };
  const saved = await session.saved();
  const sink = await session.evaluate(() => document.body.dataset.sink);
  return { ...saved, trace, sink };
}

function traceHas(trace, predicate, what) {
  if (!trace.some(predicate)) throw new Error(`the page never showed ${what}; trace: ${JSON.stringify(trace.slice(-8))}`);
}

// The badge shows from the moment the page is ready, before any click.
function badgeBeforeDownload(trace, encrypted) {
  const ready = trace.find((e) => e.state === "ready");
  if (!ready) throw new Error("no ready state");
  if (ready.badge !== encrypted) throw new Error(`badge ${ready.badge ? "shown" : "hidden"} on a ${encrypted ? "" : "non-"}encrypted share at ready`);
}

const dir = mkdtempSync(join(tmpdir(), "qvn-browser-"));
const content = randomBytes(3 * 262144 + 4321);
writeFileSync(join(dir, FILE), content);
const standIn = await startStaticStandIn();
const unreachable = "http://127.0.0.1:9";

const manifest404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nConnection: close\r\n\r\n404";
const manifestJunk = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 21\r\nConnection: close\r\n\r\n{\"e2eeEnabled\": true}";

// Each case: label, the browser it needs ("default" behaves as for any site; "direct" may offer
// loopback addresses to WebRTC), and its body given a fresh session.
const CASES = [
  ["plain download through the relay: before, during and after", "default", async (s) => {
    const host = await startHost([], { staticServer: standIn });
    const gate = await proxy(host.port, { limit: 300000, mode: "hold" });
    try {
      const { bytes, name, trace } = await downloadThroughPage(s, gate.url, { shots: "relay-plain", hold: gate });
      if (name !== FILE) throw new Error("saved as " + name);
      sameBytes(bytes);
      badgeBeforeDownload(trace, false);
      traceHas(trace, (e) => e.path === "relay" && /^Through the relay · .+\/sec · .+ left$/.test(e.status),
        "the relay path with speed and time left");
      // The page's sizes read as the sender's terminal writes them.
      const total = (await lineMatching(host.lines, /^Progress: [^/]+\/(\S+) \(/, "progress line"))[1];
      traceHas(trace, (e) => e.size === total, `the size as the terminal writes it (${total})`);
      traceHas(trace, (e) => e.state === "done" && e.text === `100.0% · ${total} of ${total}`, "100% at the end");
    } finally {
      gate.server.close();
    }
  }],
  ...[["no static server configured", undefined], ["the static server's default address", DEFAULT_STATIC_SERVER],
      ["a stand-in static server", standIn]].map(([label, staticServer], i) => [
    `encrypted download decrypted in the browser with ${label}`, "default", async (s) => {
      const host = await startHost(["--e2ee"], { staticServer });
      const { bytes, trace } = await downloadThroughPage(s, host.url, { shots: i === 0 ? "relay-encrypted" : undefined });
      sameBytes(bytes);
      badgeBeforeDownload(trace, true);
    }]),
  ...[["manifest answered 404", /^GET \/e2ee\/manifest /, manifest404, /encryption manifest could not be loaded \(HTTP 404\)/],
      ["malformed manifest", /^GET \/e2ee\/manifest /, manifestJunk, /encryption manifest is malformed/],
      ["key exchange answered 404", /^POST \/[^ ]*e2ee\/init /, manifest404, /key exchange failed \(HTTP 404\)/]]
    .map(([label, pattern, answer, message], i) => [
      `encrypted share with its ${label} fails and saves nothing`, "default", async (s) => {
        const host = await startHost(["--e2ee"], { staticServer: standIn });
        const relay = await proxy(host.port, { answers: [[pattern, answer]] });
        try {
          const { trace, downloads } = await downloadThroughPage(s, relay.url,
            { expectError: true, shots: i === 0 ? "encrypted-without-manifest" : undefined });
          const last = trace[trace.length - 1];
          if (!message.test(last.status)) throw new Error("error shown: " + last.status);
          if (downloads) throw new Error(`${downloads} file(s) saved`);
          if (relay.requests.some((r) => /download$/.test(r) && r.startsWith("GET"))) {
            throw new Error("the page fetched the ciphertext: " + relay.requests.join(", "));
          }
        } finally {
          relay.server.close();
        }
      }]),
  // The key in the link's fragment, over both paths, through a proxy in the relay's place that
  // sees every byte and never meets the key (link_key_case.mjs).
  ...[["HTTP", hostBin, false, "default"], ["data channel", webrtcHostBin, true, "direct"]]
    .map(([path, bin, dataChannel, variant]) => [
      `key in the link (${path}): decrypted in the browser, never seen on the way`, variant, (s) =>
        linkKeyCase(async (url) => (await downloadThroughPage(s, url)).bytes, {
          content, uid: UID, dataChannel,
          start: async () => {
            const host = await startHost(["--e2ee-link"], { bin, staticServer: standIn });
            return { port: host.port, fragment: (await lineMatching(host.lines, /^FRAGMENT (\S+)$/, "fragment"))[1] };
          },
        })]),
  ["key-in-link share opened without its fragment fails and saves nothing", "default", async (s) => {
    const host = await startHost(["--e2ee-link"], { staticServer: standIn });
    const { trace, downloads } = await downloadThroughPage(s, host.url, { expectError: true });
    const last = trace[trace.length - 1];
    if (!/its key is in its link/.test(last.status)) throw new Error("error shown: " + last.status);
    if (downloads) throw new Error(`${downloads} file(s) saved`);
  }],
  ["download streamed to disk through the service worker", "default", async (s) => {
    const host = await startHost([], { staticServer: standIn });
    const { bytes, sink } = await downloadThroughPage(s, host.url + "?sink=stream");
    if (sink !== "stream") throw new Error("the service worker did not take the stream: " + sink);
    sameBytes(bytes);
  }],
  ...[["plain", []], ["encrypted", ["--e2ee"]]].map(([label, extra]) => [
    `${label} download resumes with Range after a broken connection`, "default", async (s) => {
      const host = await startHost(extra, { staticServer: standIn });
      const cut = await proxy(host.port, { limit: 400000, mode: "cut" });
      try {
        const { bytes } = await downloadThroughPage(s, cut.url + "?debug=1");
        if (!cut.stopped || !cut.sawRange) throw new Error(`cut=${cut.stopped} ranged=${cut.sawRange}`);
        sameBytes(bytes);
      } finally {
        cut.server.close();
      }
    }]),
  ["plain download with the static server unreachable", "default", async (s) => {
    const host = await startHost(["--relay-only"], { staticServer: unreachable });
    sameBytes((await downloadThroughPage(s, host.url)).bytes);
  }],
  // No address of its own to offer: the page must give up on the direct path as soon as that is
  // clear, not after the connection time-out, and say why.
  ["browser without addresses falls back to HTTP at once", "default", async (s) => {
    const host = await startHost([], { bin: webrtcHostBin, staticServer: standIn });
    const relay = await proxy(host.port);
    try {
      const { bytes, trace } = await downloadThroughPage(s, relay.url);
      sameBytes(bytes);
      const fallback = trace.findIndex((e) => e.fallback);
      if (fallback < 0 || trace[fallback].fallback !== "no-candidates") {
        throw new Error("fallback reason: " + (fallback < 0 ? "none" : trace[fallback].fallback));
      }
      const waiting = trace.findIndex((e) => e.state === "connecting" && /^(Asking|Looking)/.test(e.status));
      const http = trace.findIndex((e) => e.state === "downloading" && e.path === "relay");
      if (!(waiting >= 0 && waiting < fallback && fallback <= http)) {
        throw new Error(`order of states: waiting ${waiting}, fallback ${fallback}, HTTP ${http}`);
      }
      if (!relay.requests.some((r) => r.startsWith(`GET /${UID}/offer`))) throw new Error("no offer asked for");
    } finally {
      relay.server.close();
    }
  }],
  // The same sender with and without WebRTC: the second row shows that the proxy would see the
  // page's signalling if it happened.
  ...[["force-relay share downloads over HTTP only", ["--relay-only"], false, "default"],
      ["share with WebRTC on downloads over a direct connection", [], true, "direct"]]
    .map(([label, extra, direct, variant]) => [label, variant, async (s) => {
      const host = await startHost(extra, { bin: webrtcHostBin, staticServer: standIn });
      const relay = await proxy(host.port);
      try {
        const { bytes, trace } = await downloadThroughPage(s, relay.url + (process.env.VERBOSE ? "?debug=1" : ""), { shots: direct ? "direct" : undefined });
        sameBytes(bytes);
        const SIGNALLING = /^(GET|POST) \/[^ ]*\/(offer|answer|candidate|complete)\b/;
        const signalling = relay.requests.filter((r) => SIGNALLING.test(r));
        if (direct) {
          if (!signalling.some((r) => r.startsWith(`GET /${UID}/offer`))) throw new Error("no offer: " + relay.requests.join(", "));
          traceHas(trace, (e) => e.path === "direct" && e.status.startsWith("Direct connection"), "the direct path");
          traceHas(trace, (e) => e.state === "done" && /over a direct connection/.test(e.status), "completion over the direct path");
          if (relay.requests.some((r) => /^GET \/[^ ]*download$/.test(r))) throw new Error("the bytes came over HTTP");
        } else {
          if (signalling.length) throw new Error("signalling on a relay-only share: " + signalling.join(", "));
          if (!relay.requests.some((r) => /^GET \/[^ ]*download$/.test(r))) throw new Error("no HTTP download");
        }
      } finally {
        relay.server.close();
      }
    }]),
];

let failures = 0;
let passes = 0;
// Both kinds of browser start together: a browser's start-up is most of a short case's time.
const browsers = {};
for (const [, variant] of CASES) {
  browsers[variant] ??= launchBrowser(kind, { directPath: variant === "direct" });
  browsers[variant].catch(() => {});
}
try {
  for (const [label, variant, body] of CASES) {
    if (process.env.ONLY && !label.includes(process.env.ONLY)) continue;
    const started = Date.now();
    let session = null;
    try {
      session = await (await browsers[variant]).newSession();
      if (process.env.VERBOSE) console.log(`session ready after ${Date.now() - started} ms`);
      if (process.env.VERBOSE) session.onConsole((t) => console.log("page:", t));
      await body(session);
      passes++;
      console.log(`ok   ${kind}: ${label} (${Date.now() - started} ms)`);
    } catch (error) {
      failures++;
      console.log(`FAIL ${kind}: ${label}: ${error.stack || error}`);
    } finally {
      if (session) await session.close().catch(() => {});
    }
  }
} finally {
  for (const browser of Object.values(browsers)) await browser.then((b) => b.close()).catch(() => {});
  for (const child of children) child.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
