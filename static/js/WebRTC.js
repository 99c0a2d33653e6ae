// The page's direct peer-to-peer path: offer -> answer -> candidates -> data channel -> sink ->
// /complete. A transfer that breaks after data arrived continues over /download with a Range
// from the bytes already received, so the page never starts over.
// Contract: see P2PHook.js (tryP2PDownload(context) -> Promise<boolean>).
// A browser that offers no address of its own (no network but loopback, or a policy that hides
// local addresses) can never connect; the attempt ends as soon as that is clear instead of
// running into the connection time-out.

const ICE_SERVERS = [
  { urls: "stun:stun.l.google.com:19302" },
  { urls: "stun:stun.cloudflare.com:3478" },
  { urls: "stun:stun.nextcloud.com:443" },
  { urls: "stun:global.stun.twilio.com:80" },
  { urls: "stun:global.stun.twilio.com:443" },
];
const CONNECT_TIMEOUT_MS = 20000;
// Host candidates appear within milliseconds of setting the local description; none by then
// (and no check under way) means none will come.
const NO_CANDIDATE_GRACE_MS = 1500;
const FRAME_HEADER = 31;
const encoder = new TextEncoder();

function browserName() {
  const ua = navigator.userAgent.toLowerCase();
  if (ua.includes("firefox")) return "firefox";
  if (ua.includes("edg/")) return "edge";
  if (ua.includes("chrome")) return "chrome";
  if (ua.includes("safari")) return "safari";
  return "unknown";
}

function isLocalHost(host) {
  return host === "localhost" || host === "127.0.0.1" || host === "[::1]" || host === "::1";
}

async function postJSON(url, body) {
  const response = await fetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`${url}: HTTP ${response.status}`);
  return response.text();
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let pos = 0;
  for (const p of parts) {
    out.set(p, pos);
    pos += p.length;
  }
  return out;
}

function u32(value) {
  const b = new Uint8Array(4);
  new DataView(b.buffer).setUint32(0, value);
  return b;
}

// Reassembles encrypted frames split anywhere across messages and opens each one.
class FrameOpener {
  constructor(session) {
    this.session = session;
    this.buffer = new Uint8Array(0);
  }

  async push(bytes) {
    this.buffer = this.buffer.length ? concat(this.buffer, bytes) : bytes;
    const out = [];
    for (;;) {
      if (this.buffer.length < FRAME_HEADER) break;
      const view = new DataView(this.buffer.buffer, this.buffer.byteOffset, this.buffer.byteLength);
      if (this.buffer[0] !== 0xe7 || this.buffer[1] !== 0x51 || this.buffer[2] !== 1) throw new Error("bad frame");
      const index = Number(view.getBigUint64(3));
      const length = view.getUint32(11);
      if (this.buffer.length < FRAME_HEADER + length) break;
      const tag = this.buffer.subarray(15, FRAME_HEADER);
      const ciphertext = this.buffer.subarray(FRAME_HEADER, FRAME_HEADER + length);
      out.push(await this.open(index, ciphertext, tag));
      this.buffer = this.buffer.slice(FRAME_HEADER + length);
    }
    return out;
  }

  async open(index, ciphertext, tag) {
    const s = this.session;
    const iv = concat(s.noncePrefix, u32(index));
    const aad = concat(s.nameBytes, encoder.encode(`|${s.fileSize}|${index}`));
    return new Uint8Array(await crypto.subtle.decrypt(
      { name: "AES-GCM", iv, additionalData: aad, tagLength: 128 }, s.aesKey, concat(ciphertext, tag)));
  }

  get pending() {
    return this.buffer.length;
  }
}

// An attempt that ended; reason is one of "no-candidates", "timeout", "failed", "error".
function attemptFailed(reason, message) {
  const error = new Error(message);
  error.reason = reason;
  return error;
}

// One attempt over the data channel; resolves with the number of bytes written to the sink.
function receiveOverDataChannel(ctx, state) {
  return new Promise((resolve, reject) => {
    const { prefix, e2ee, sink, log } = ctx;
    const phase = ctx.onPhase || (() => {});
    const paths = () => ({ local: state.local, remote: state.remote });
    const opener = e2ee ? new FrameOpener(e2ee) : null;
    let chain = Promise.resolve();
    let settled = false;
    let pc = null;
    let peerId = null;
    let graceTimer = null;
    const finish = (error) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      clearTimeout(graceTimer);
      if (pc) pc.close();
      if (error) reject(error);
      else resolve();
    };
    const timer = setTimeout(() => {
      if (state.received !== state.start) return;
      finish(state.local === 0 ? attemptFailed("no-candidates", "no local ICE candidates")
                               : attemptFailed("timeout", "WebRTC connection timeout"));
    }, CONNECT_TIMEOUT_MS);

    (async () => {
      const offerUrl = state.start > 0 ? `${prefix}/offer?offset=${state.start}` : `${prefix}/offer`;
      const response = await fetch(offerUrl, { cache: "no-store" });
      if (!response.ok) throw new Error(`offer: HTTP ${response.status}`);
      const offer = await response.json();
      peerId = offer.peerId;
      state.peerId = peerId;
      state.remote = (String(offer.sdp).match(/^a=candidate:/gm) || []).length;
      pc = new RTCPeerConnection({ iceServers: ICE_SERVERS });
      pc.onicecandidate = (event) => {
        const body = event.candidate
          ? { peerId, candidate: event.candidate.candidate, sdpMid: event.candidate.sdpMid,
              sdpMLineIndex: event.candidate.sdpMLineIndex }
          : { peerId, candidate: "end-of-candidates" };
        if (body.candidate === "") return;
        if (event.candidate) {
          state.local++;
          phase("checking", paths());
        }
        postJSON(`${prefix}/candidate`, body).catch((e) => log("P2P", "candidate: " + e.message));
      };
      pc.onconnectionstatechange = () => {
        log("P2P", "connection " + pc.connectionState);
        if (pc.connectionState === "connected") phase("connected", paths());
        if (["failed", "closed", "disconnected"].includes(pc.connectionState)) {
          finish(attemptFailed(state.local === 0 ? "no-candidates" : "failed", "WebRTC connection " + pc.connectionState));
        }
      };
      pc.ondatachannel = (event) => {
        const channel = event.channel;
        channel.binaryType = "arraybuffer";
        channel.onmessage = (message) => {
          chain = chain.then(async () => {
            if (settled) return;
            if (typeof message.data === "string") {
              if (message.data === "EOF") {
                if (opener && opener.pending) throw new Error("incomplete frame at end of transfer");
                state.complete = true;
                finish();
              } else if (message.data === "ERROR") {
                throw new Error("Server reported error during transfer");
              }
              return;
            }
            const bytes = new Uint8Array(message.data);
            const pieces = opener ? await opener.push(bytes) : [bytes];
            for (const piece of pieces) {
              await sink.write(piece);
              state.received += piece.length;
            }
            ctx.onProgress(state.received);
          }).catch((error) => finish(error));
        };
      };
      await pc.setRemoteDescription({ type: offer.type, sdp: offer.sdp });
      await pc.setLocalDescription(await pc.createAnswer());
      phase("gathering", paths());
      // No candidate and no connectivity check under way: nothing will ever connect. (A browser
      // may check from addresses it does not signal, such as loopback; then it is "connecting".)
      graceTimer = setTimeout(() => {
        if (state.local === 0 && pc.connectionState === "new") {
          finish(attemptFailed("no-candidates", "no local ICE candidate gathered"));
        }
      }, NO_CANDIDATE_GRACE_MS);
      await postJSON(`${prefix}/answer`, {
        peerId, type: pc.localDescription.type, sdp: pc.localDescription.sdp,
        clientInfo: {
          browser: browserName(), domain: location.hostname, protocol: location.protocol.replace(":", ""),
          userAgent: navigator.userAgent, isLocalConnection: isLocalHost(location.hostname),
        },
      });
      // The sender's candidates, one per poll, until it has none left.
      while (!settled) {
        const poll = await fetch(`${prefix}/candidate?peer=${encodeURIComponent(peerId)}`, { cache: "no-store" });
        if (poll.status === 204) {
          await sleep(200);
          continue;
        }
        if (!poll.ok) break;
        const candidate = await poll.json();
        if (candidate.candidate === "end-of-candidates") break;
        state.remote++;
        await pc.addIceCandidate(candidate).catch((e) => log("P2P", "addIceCandidate: " + e.message));
      }
    })().catch((error) => finish(error));
  });
}

// The rest of the item over HTTP from the bytes already in the sink.
async function continueOverHTTP(ctx, state) {
  const { e2ee, sink } = ctx;
  const response = await fetch(`${ctx.prefix}/download`, { headers: { Range: `bytes=${state.received}-` }, cache: "no-store" });
  if (response.status !== 206) throw new Error(`range download: HTTP ${response.status}`);
  const reader = response.body.getReader();
  let pending = new Uint8Array(0);
  let index = e2ee ? state.received / e2ee.chunkSize : 0;
  const tags = new Map();
  const openBlock = async (block) => {
    if (!tags.has(index)) {
      const r = await fetch(`/e2ee/tags?start=${index}&count=64`, { cache: "no-store" });
      for (const t of (await r.json()).tags) tags.set(t.chunkIndex, t.tag);
      if (!tags.has(index)) throw new Error(`No tag for block ${index}`);
    }
    const plain = await e2ee.decryptChunk(index, block, tags.get(index));
    tags.delete(index);
    index++;
    return plain;
  };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    if (!e2ee) {
      await sink.write(value);
      state.received += value.length;
    } else {
      pending = concat(pending, value);
      while (pending.length >= e2ee.chunkSize) {
        const plain = await openBlock(pending.slice(0, e2ee.chunkSize));
        pending = pending.slice(e2ee.chunkSize);
        await sink.write(plain);
        state.received += plain.length;
      }
    }
    ctx.onProgress(state.received);
  }
  if (e2ee && pending.length) {
    const plain = await openBlock(pending);
    await sink.write(plain);
    state.received += plain.length;
  }
  if (ctx.fileSize > 0 && state.received < ctx.fileSize) throw new Error("connection closed early");
  ctx.onProgress(state.received);
}

export async function tryP2PDownload(ctx) {
  const phase = ctx.onPhase || (() => {});
  if (typeof RTCPeerConnection === "undefined") {
    phase("fallback", { reason: "unavailable" });
    return false;
  }
  const state = { start: 0, received: 0, complete: false, peerId: null, local: 0, remote: 0 };
  try {
    await receiveOverDataChannel(ctx, state);
  } catch (error) {
    ctx.log("P2P", "data channel: " + error.message);
    if (state.received === 0) {
      // Nothing written yet: the page's HTTP path takes over.
      phase("fallback", { reason: error.reason || "error", local: state.local, remote: state.remote });
      return false;
    }
    ctx.log("P2P", `continuing over HTTP from ${state.received}`);
    phase("relay");
    await continueOverHTTP(ctx, state);
    return true;
  }
  await postJSON(`${ctx.prefix}/complete`, { peerId: state.peerId, receivedBytes: state.received })
    .catch((e) => ctx.log("P2P", "complete: " + e.message));
  ctx.log("P2P", `received ${state.received} bytes over the data channel`);
  return true;
}
