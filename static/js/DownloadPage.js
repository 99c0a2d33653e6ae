// The download page: shows the item, tries the peer-to-peer path when allowed, falls back to the
// HTTP download route with resume, decrypts end-to-end encrypted shares, and watches /status.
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
  status: document.getElementById("status"),
  abort: document.getElementById("abort"),
  badge: document.getElementById("mode-badge"),
};

const STREAM_THRESHOLD = 128 * 1024 * 1024;  // above this, stream to disk through the service worker
const MAX_RETRIES = 8;

function formatSize(bytes) {
  const units = ["Bytes", "KB", "MB", "GB", "TB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return unit === 0 ? `${value} ${units[0]}` : `${value.toFixed(2)} ${units[unit]}`;
}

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

function showProgress(done, total) {
  ui.box.hidden = false;
  if (total > 0) {
    const pct = Math.min(100, (done * 100) / total);
    ui.fill.style.width = pct.toFixed(1) + "%";
    ui.text.textContent = `${pct.toFixed(1)}% · ${formatSize(done)} of ${formatSize(total)}`;
  } else {
    ui.text.textContent = formatSize(done);
  }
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

async function encryptionSession() {
  let manifest;
  try {
    const response = await fetch("/e2ee/manifest", { cache: "no-store" });
    if (response.status !== 200) return null;
    manifest = await response.json();
  } catch {
    return null;
  }
  if (!manifest.e2eeEnabled) return null;
  ui.badge.hidden = false;
  const { E2EESession } = await import("/static/js/E2EE.js");
  return E2EESession.open(prefix + "/e2ee/init");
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

async function download() {
  ui.button.disabled = true;
  setState("downloading", "Preparing…");
  const stopWatching = watchStatus();
  let sink;
  try {
    const e2ee = await encryptionSession();
    sink = await openSink(fileSize);
    let viaP2P = false;
    if (!page.disableWebRTC) {
      try {
        setState("downloading", "Connecting directly…");
        viaP2P = await tryP2PDownload({
          prefix, fileName, fileSize, e2ee, sink, log,
          onProgress: (done) => showProgress(done, fileSize),
        });
      } catch (error) {
        log("P2P", "direct transfer failed: " + error.message);
      }
    }
    if (!viaP2P) {
      setState("downloading", "Downloading…");
      await httpDownload(sink, e2ee);
    }
    await sink.close();
    setState("done", "Download complete.");
  } catch (error) {
    if (sink) await sink.abort();
    log("ERROR", error.message);
    setState("error", "Download failed: " + error.message);
    ui.button.disabled = false;
  } finally {
    stopWatching();
  }
}

document.getElementById("file-size").textContent = formatSize(fileSize);
ui.button.addEventListener("click", download);
setState("ready");
log("PAGE", "page loaded");
