// The download page: shows the item, tries the peer-to-peer path when allowed, falls back to the
// HTTP download route with resume, decrypts end-to-end encrypted shares, and watches /status.
import { formatDuration, formatSize, formatSpeed } from "/static/js/FormatSize.js";
import { tryP2PDownload } from "/static/js/P2PHook.js";

const page = window.QVN_PAGE || {};
const linkId = String(page.linkQuery || "").replace(/^\?/, "");
const prefix = "/" + linkId;
const fileNameEl = document.getElementById("file-name");
const fileName = fileNameEl.textContent;
const fileSize = Number(document.getElementById("file-size").dataset.bytes) || 0;
const sessionId = (crypto.randomUUID && crypto.randomUUID()) || String(Math.random()).slice(2);

const ui = {
  button: document.getElementById("download"),
  box: document.getElementById("progress-box"),
  fill: document.getElementById("progress-fill"),
  text: document.getElementById("progress-text"),
  bar: document.getElementById("progress-bar"),
  status: document.getElementById("status"),
  abort: document.getElementById("abort"),
  badge: document.getElementById("mode-badge"),
};

const STREAM_THRESHOLD = 128 * 1024 * 1024;  // above this, stream to disk through the service worker
const MAX_RETRIES = 8;

function log(category, message) {
  if (page.debug) console.log(`[${category}] ${message}`);
  if (!page.serverDebug) return;
  fetch("/debug/log", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ category, message: String(message), timestamp: new Date().toISOString(), sessionId }),
  }).catch(() => {});
}

function setState(state, text) {
  document.body.dataset.state = state;
  if (text !== undefined) ui.status.textContent = text;
}

// Which way the bytes travel, as the status line names it.
const PATHS = { direct: "Direct connection", relay: "Through the relay" };

// Speed over the last few seconds and the time left at that speed, for the status line.
class Meter {
  constructor() {
    this.samples = [];
  }
  reset() {
    this.samples = [];
  }
  add(done) {
    const now = performance.now();
    this.samples.push([now, done]);
    while (this.samples.length > 2 && now - this.samples[0][0] > 3000) this.samples.shift();
  }
  speed() {
    if (this.samples.length < 2) return 0;
    const [t0, b0] = this.samples[0];
    const [t1, b1] = this.samples[this.samples.length - 1];
    return t1 > t0 && b1 > b0 ? ((b1 - b0) * 1000) / (t1 - t0) : 0;
  }
}

const transfer = { path: null, meter: new Meter() };

function setPath(path) {
  if (transfer.path !== path) transfer.meter.reset();
  transfer.path = path;
  document.body.dataset.path = path;
}

// One number drives both the bar and the text, rounded down so that 100% means every byte.
function showProgress(done, total) {
  ui.box.hidden = false;
  transfer.meter.add(done);
  if (total > 0) {
    const pct = Math.floor((Math.min(done, total) * 1000) / total) / 10;
    ui.bar.hidden = false;
    ui.fill.style.width = pct + "%";
    ui.bar.setAttribute("aria-valuenow", String(pct));
    ui.text.textContent = `${pct.toFixed(1)}% · ${formatSize(done)} of ${formatSize(total)}`;
  } else {
    ui.bar.hidden = true;
    ui.text.textContent = formatSize(done);
  }
  if (!transfer.path || document.body.dataset.state === "done") return;
  const speed = transfer.meter.speed();
  const parts = [PATHS[transfer.path], formatSpeed(speed)];
  if (total > 0 && speed > 0 && done < total) {
    const left = (total - done) / speed;
    parts.push(left < 1 ? "less than 1 s left" : formatDuration(left) + " left");
  }
  ui.status.textContent = parts.join(" · ");
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ------------------------------------------------------------------ sinks

// Keeps the pieces as Blobs and hands the browser one file at the end.
class MemorySink {
  constructor(name) {
    this.name = name;
    this.parts = [];
  }
  async write(bytes) {
    this.parts.push(new Blob([bytes]));
  }
  async close() {
    const url = URL.createObjectURL(new Blob(this.parts, { type: "application/octet-stream" }));
    this.parts = [];
    const a = document.createElement("a");
    a.href = url;
    a.download = this.name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }
  async abort() {
    this.parts = [];
  }
}

// Feeds the service worker, which answers a navigation with the stream: bytes go to disk directly.
class ServiceWorkerSink {
  static async open(name, size) {
    const registration = await navigator.serviceWorker.register("/static/js/ProgressServiceWorker.js");
    const worker = registration.active || (await waitActive(registration));
    const channel = new MessageChannel();
    const id = sessionId + "-" + Date.now();
    const ready = new Promise((resolve, reject) => {
      channel.port1.onmessage = ({ data }) => (data.ready ? resolve() : null);
      setTimeout(() => reject(new Error("service worker did not answer")), 5000);
    });
    worker.postMessage({ type: "qvn-stream", id, name, size }, [channel.port2]);
    await ready;
    const frame = document.createElement("iframe");
    frame.hidden = true;
    frame.src = new URL("qvn-stream/" + encodeURIComponent(id), registration.scope).href;
    document.body.appendChild(frame);
    return new ServiceWorkerSink(channel.port1, frame);
  }
  constructor(port, frame) {
    this.port = port;
    this.frame = frame;
  }
  async write(bytes) {
    const copy = bytes.slice().buffer;
    this.port.postMessage({ chunk: copy }, [copy]);
  }
  async close() {
    this.port.postMessage({ done: true });
    setTimeout(() => this.frame.remove(), 60000);
  }
  async abort() {
    this.port.postMessage({ abort: true });
  }
}

function waitActive(registration) {
  return new Promise((resolve, reject) => {
    const worker = registration.installing || registration.waiting;
    if (!worker) return reject(new Error("no service worker"));
    worker.addEventListener("statechange", () => {
      if (worker.state === "activated") resolve(worker);
      if (worker.state === "redundant") reject(new Error("service worker failed"));
    });
  });
}

async function openSink(size) {
  const wantStream = new URLSearchParams(location.search).get("sink") === "stream" || size === 0 || size > STREAM_THRESHOLD;
  if (wantStream && "serviceWorker" in navigator && window.isSecureContext) {
    try {
      const sink = await ServiceWorkerSink.open(fileName, size);
      document.body.dataset.sink = "stream";
      return sink;
    } catch (error) {
      log("SINK", "service worker unavailable, keeping the file in memory: " + error.message);
    }
  }
  document.body.dataset.sink = "memory";
  return new MemorySink(fileName);
}

// ------------------------------------------------------------------ encryption

// What the share says about itself before anything is downloaded: the download route's mode
// header announces encryption and the manifest describes it. Asked at load, so that the badge
// shows before the download starts.
async function describeShare() {
  const [mode, manifest] = await Promise.all([announcedMode(), fetchManifest()]);
  const announced = /\+E2EE\b/.test(mode || "") || /\+E2EE\b/.test(manifest.mode || "");
  return { encrypted: announced || manifest.body?.e2eeEnabled === true, ...manifest };
}

async function announcedMode() {
  try {
    const response = await fetch(prefix + "/download", { method: "HEAD", cache: "no-store" });
    return response.headers.get("QVN-Mode");
  } catch {
    return null;
  }
}

async function fetchManifest() {
  try {
    const response = await fetch("/e2ee/manifest", { cache: "no-store" });
    const mode = response.headers.get("QVN-Mode");
    if (response.status !== 200) return { mode, problem: `HTTP ${response.status}` };
    try {
      return { mode, body: await response.json() };
    } catch {
      return { mode, problem: "not JSON" };
    }
  } catch (error) {
    return { problem: error.message };
  }
}

// Where the content key comes from: the link's fragment when the share put it there (it never
// leaves the browser, and the exchange is then not even tried), else the live share's key exchange.
function obtainSession(E2EE, manifest, body) {
  const linkKey = decodeURIComponent(location.hash.slice(1));
  if (linkKey || body.keyInLink === true) return E2EE.E2EESession.fromLinkKey(linkKey, body, manifest);
  return E2EE.E2EESession.exchange(prefix + "/e2ee/init", manifest);
}

class EncryptionError extends Error {}

// Once the share has said it is encrypted, anything short of a working session stops the
// download: saving what arrives would save ciphertext as the file.
async function encryptionSession(share) {
  if (!share.encrypted) return null;
  try {
    let { body, problem } = share;
    if (!body) ({ body, problem } = await fetchManifest());
    if (!body) throw new Error(`the encryption manifest could not be loaded (${problem})`);
    let E2EE;
    try {
      E2EE = await import("/static/js/E2EE.js");
    } catch (error) {
      throw new Error("the decryption script could not be loaded: " + error.message);
    }
    return await obtainSession(E2EE, E2EE.checkManifest(body), body);
  } catch (error) {
    throw new EncryptionError(`this share is end-to-end encrypted, but ${error.message}. Nothing was saved.`);
  }
}

// Collects ciphertext into whole blocks and decrypts each with its tag from the tags route.
class BlockDecryptor {
  constructor(session, sink) {
    this.session = session;
    this.sink = sink;
    this.pending = [];
    this.pendingLength = 0;
    this.index = 0;
    this.tags = new Map();
  }
  get committed() {
    return this.index * this.session.chunkSize;  // ciphertext bytes fully decrypted
  }
  resetPartial() {
    this.pending = [];
    this.pendingLength = 0;
  }
  async tagFor(index) {
    if (!this.tags.has(index)) {
      const response = await fetch(`/e2ee/tags?start=${index}&count=64`, { cache: "no-store" });
      if (!response.ok) throw new Error(`Tags request failed: HTTP ${response.status}`);
      for (const t of (await response.json()).tags) this.tags.set(t.chunkIndex, t.tag);
      if (!this.tags.has(index)) throw new Error(`No tag for block ${index}`);
    }
    const tag = this.tags.get(index);
    this.tags.delete(index);
    return tag;
  }
  async push(bytes) {
    let data = bytes;
    const size = this.session.chunkSize;
    while (data.length > 0) {
      const take = Math.min(size - this.pendingLength, data.length);
      this.pending.push(data.subarray(0, take));
      this.pendingLength += take;
      data = data.subarray(take);
      if (this.pendingLength === size) await this.flushBlock();
    }
  }
  async flushBlock() {
    if (this.pendingLength === 0) return;
    const block = new Uint8Array(this.pendingLength);
    let at = 0;
    for (const p of this.pending) {
      block.set(p, at);
      at += p.length;
    }
    this.resetPartial();
    const plain = await this.session.decryptChunk(this.index, block, await this.tagFor(this.index));
    this.index++;
    await this.sink.write(plain);
  }
}

// ------------------------------------------------------------------ HTTP path

class FatalError extends Error {}

async function httpDownload(sink, e2ee) {
  const decryptor = e2ee ? new BlockDecryptor(e2ee, sink) : null;
  let offset = 0;  // bytes of the response stream consumed for good
  let retries = 0;
  for (;;) {
    const headers = {};
    if (offset > 0) headers.Range = `bytes=${offset}-`;
    try {
      const response = await fetch(prefix + "/download", { headers, cache: "no-store" });
      if (offset > 0 && response.status !== 206) throw new FatalError(`Cannot resume: HTTP ${response.status}`);
      if (!response.ok) throw new FatalError(`Download failed: HTTP ${response.status}`);
      setState("downloading");
      transfer.meter.add(offset);  // the speed counts from the request, not from the first bytes
      const reader = response.body.getReader();
      let position = offset;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        position += value.length;
        if (decryptor) {
          await decryptor.push(value);
          offset = decryptor.committed;
        } else {
          await sink.write(value);
          offset = position;
        }
        showProgress(position, fileSize);
      }
      if (fileSize > 0 && position < fileSize) throw new Error("connection closed early");
      if (decryptor) await decryptor.flushBlock();
      showProgress(fileSize || position, fileSize);
      return;
    } catch (error) {
      if (error instanceof FatalError || retries >= MAX_RETRIES || (fileSize === 0 && offset > 0)) throw error;
      retries++;
      if (decryptor) decryptor.resetPartial();
      log("HTTP", `retry ${retries} from ${offset}: ${error.message}`);
      transfer.meter.reset();
      setState("resuming", "Connection lost, resuming…");
      await sleep(Math.min(500 * 2 ** retries, 8000));
    }
  }
}

// ------------------------------------------------------------------ status

function watchStatus() {
  const timer = setInterval(async () => {
    try {
      const response = await fetch("/status", { cache: "no-store" });
      if (!response.ok) return;
      const { error } = await response.json();
      if (!error) return;
      ui.abort.hidden = false;
      ui.abort.textContent = error.type === "folder_changed"
        ? `Transfer aborted: the shared folder changed (${error.detail}). Ask the sender to share it again.`
        : `Transfer aborted: ${error.detail}`;
      setState("aborted");
      clearInterval(timer);
    } catch {
      // the sender may be gone; the download itself reports that
    }
  }, 2000);
  return () => clearInterval(timer);
}

// ------------------------------------------------------------------ main

// What the page says while it tries the direct path, and why it gave up on it.
const P2P_PHASES = {
  offer: "Asking the sender for a direct connection…",
  gathering: "Looking for a network address of this browser for a direct connection…",
  checking: (d) => `Trying a direct connection (${d.local} address${d.local === 1 ? "" : "es"} here, ` +
    `${d.remote} at the sender)…`,
};
const FALLBACK_REASONS = {
  "no-candidates": "this browser offers no network address for a direct connection",
  timeout: "no direct connection could be made in time",
  failed: "the direct connection failed",
};

function p2pPhase(phase, detail = {}) {
  document.body.dataset.p2p = phase;
  log("P2P", "phase " + phase + " " + JSON.stringify(detail));
  if (phase === "connected") {
    setPath("direct");
    setState("downloading", `${PATHS.direct} · waiting for data…`);
  } else if (phase === "relay") {
    setPath("relay");
  } else if (phase === "fallback") {
    document.body.dataset.p2pFallback = detail.reason;
    transfer.fallback = FALLBACK_REASONS[detail.reason] || "no direct connection";
  } else if (P2P_PHASES[phase]) {
    const text = P2P_PHASES[phase];
    setState("connecting", typeof text === "function" ? text(detail) : text);
  }
}

let sharePromise = null;

async function download() {
  ui.button.disabled = true;
  setState("preparing", "Preparing…");
  const stopWatching = watchStatus();
  let sink;
  try {
    const e2ee = await encryptionSession(await sharePromise);
    sink = await openSink(fileSize);
    let viaP2P = false;
    if (!page.disableWebRTC) {
      try {
        p2pPhase("offer");
        viaP2P = await tryP2PDownload({
          prefix, fileName, fileSize, e2ee, sink, log,
          onProgress: (done) => showProgress(done, fileSize),
          onPhase: p2pPhase,
        });
      } catch (error) {
        log("P2P", "direct transfer failed: " + error.message);
      }
    }
    if (!viaP2P) {
      setPath("relay");
      setState("downloading", transfer.fallback ? `${PATHS.relay}: ${transfer.fallback}.` : `${PATHS.relay}…`);
      await httpDownload(sink, e2ee);
    }
    await sink.close();
    const via = transfer.path === "direct" ? "over a direct connection" : "through the relay";
    setState("done", `Download complete: ${formatSize(fileSize || 0)} ${via}.`);
  } catch (error) {
    if (sink) await sink.abort();
    log("ERROR", error.message);
    if (error instanceof EncryptionError) document.body.dataset.error = "encryption";
    setState("error", "Download failed: " + error.message);
    ui.button.disabled = false;
  } finally {
    stopWatching();
  }
}

document.getElementById("file-size").textContent = formatSize(fileSize);
ui.button.addEventListener("click", download);
sharePromise = describeShare().then((share) => {
  ui.badge.hidden = !share.encrypted;
  document.body.dataset.encryption = share.encrypted ? "on" : "off";
  if (!document.body.dataset.state) setState("ready");
  return share;
});
log("PAGE", "page loaded");
