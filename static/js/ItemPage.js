// The page of a file stored by the service. A plain file downloads through its link. An encrypted
// one is decrypted here: the key comes from the link's fragment (never sent anywhere) or is typed
// in, is checked against the commitment in the page's embedded data, and each chunk is opened with
// its tag from the same data before the file is saved.
import { checkManifest, E2EESession } from "/static/js/E2EE.js";

const body = document.body;
const itemId = body.dataset.item;
const encrypted = body.dataset.encrypted === "true";
const ui = {
  plain: document.getElementById("plain-download"),
  button: document.getElementById("download"),
  keyBox: document.getElementById("key-box"),
  key: document.getElementById("key"),
  status: document.getElementById("status"),
  badge: document.getElementById("mode-badge"),
};

function setState(state, text) {
  body.dataset.state = state;
  if (text !== undefined) ui.status.textContent = text;
}

function fromBase64(text) {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

async function embeddedData() {
  const packed = fromBase64(EMBEDDED_E2EE_DATA);
  const stream = new Blob([packed]).stream().pipeThrough(new DecompressionStream("deflate"));
  return JSON.parse(await new Response(stream).text());
}

// Concatenates the response's bytes into whole chunks and opens each with its tag.
async function decryptBody(response, session, tags) {
  const size = session.chunkSize;
  const parts = [];
  let pending = new Uint8Array(0);
  let index = 0;
  let received = 0;
  const open = async (block) => {
    const tag = tags.get(index);
    if (!tag) throw new Error(`no tag for chunk ${index}`);
    parts.push(await session.decryptChunk(index, block, tag));
    index++;
  };
  const reader = response.body.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    received += value.length;
    const joined = new Uint8Array(pending.length + value.length);
    joined.set(pending);
    joined.set(value, pending.length);
    let at = 0;
    while (joined.length - at >= size) {
      await open(joined.slice(at, at + size));
      at += size;
    }
    pending = joined.slice(at);
    setState("downloading", `Downloading and decrypting… ${Math.floor((received * 100) / session.fileSize)}%`);
  }
  if (pending.length > 0) await open(pending);
  if (received !== session.fileSize) throw new Error("the connection closed early");
  return new Blob(parts, { type: "application/octet-stream" });
}

function save(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

async function downloadEncrypted() {
  ui.button.disabled = true;
  try {
    const keyText = (decodeURIComponent(location.hash.slice(1)) || ui.key.value).trim();
    if (!keyText) throw new Error("enter the encryption key the sender gave you");
    const data = await embeddedData();
    const manifest = checkManifest({ e2eeEnabled: true, ...data.manifest });
    let session;
    try {
      session = await E2EESession.fromLinkKey(keyText, data, manifest);
    } catch (error) {
      throw new Error("the key does not open this file (" + error.message + ")");
    }
    const tags = new Map((data.tags || []).map((t) => [t.chunkIndex, t.tag]));
    setState("downloading", "Downloading and decrypting…");
    const response = await fetch(`/${itemId}/download`, { cache: "no-store" });
    if (!response.ok) throw new Error(`the download failed (HTTP ${response.status})`);
    save(await decryptBody(response, session, tags), manifest.filename);
    setState("done", "Download complete.");
  } catch (error) {
    setState("error", "Download failed: " + error.message);
  } finally {
    ui.button.disabled = false;
  }
}

if (encrypted) {
  ui.badge.hidden = false;
  ui.button.hidden = false;
  ui.keyBox.hidden = location.hash.length > 1;
  ui.button.addEventListener("click", downloadEncrypted);
} else {
  ui.plain.hidden = false;
}
setState("ready");
