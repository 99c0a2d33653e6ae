// End-to-end decryption in the browser with WebCrypto. The sharing server wraps the content key and
// nonce base for our RSA-OAEP key, or the key comes in the link's fragment; the commitment proves
// the key belongs to this file; each block is AES-256-GCM with the packed AAD (name, size as u64,
// index as u32, big-endian) and its tag served apart by the tags route.
import { COMMITMENT_HEADER, COMMITMENT_INFO, COMMITMENT_SALT } from "/static/js/E2EELabels.js";

const subtle = globalThis.crypto.subtle;
const encoder = new TextEncoder();

function fromBase64(text) {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

function toBase64(bytes) {
  let raw = "";
  for (let i = 0; i < bytes.length; i += 0x8000) raw += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(raw);
}

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function u64(value) {
  const out = new Uint8Array(8);
  new DataView(out.buffer).setBigUint64(0, BigInt(value));
  return out;
}

function u32(value) {
  const out = new Uint8Array(4);
  new DataView(out.buffer).setUint32(0, value);
  return out;
}

function equalConstantTime(a, b) {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
  return diff === 0;
}

async function spkiPem(publicKey) {
  const der = new Uint8Array(await subtle.exportKey("spki", publicKey));
  const body = toBase64(der).match(/.{1,64}/g).join("\n");
  return `-----BEGIN PUBLIC KEY-----\n${body}\n-----END PUBLIC KEY-----\n`;
}

export async function commitmentFor(contentKey, chunkSize, fileSize, fileName) {
  const ikm = await subtle.importKey("raw", contentKey, "HKDF", false, ["deriveBits"]);
  const bits = await subtle.deriveBits(
    { name: "HKDF", hash: "SHA-256", salt: encoder.encode(COMMITMENT_SALT), info: encoder.encode(COMMITMENT_INFO) },
    ikm, 256);
  const macKey = await subtle.importKey("raw", bits, { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
  const header = concat(encoder.encode(COMMITMENT_HEADER), u64(chunkSize), u64(fileSize), encoder.encode(fileName));
  return new Uint8Array(await subtle.sign("HMAC", macKey, header));
}

// The share's public description from the manifest route, checked field by field: anything else
// would leave the page unable to tell ciphertext from the file.
export function checkManifest(manifest) {
  const ok = manifest && typeof manifest === "object" && manifest.e2eeEnabled === true &&
    typeof manifest.filename === "string" && manifest.filename.length > 0 &&
    Number.isSafeInteger(manifest.filesize) && manifest.filesize >= 0 &&
    Number.isSafeInteger(manifest.chunkSize) && manifest.chunkSize > 0;
  if (!ok) throw new Error("the encryption manifest is malformed");
  return { filename: manifest.filename, filesize: manifest.filesize, chunkSize: manifest.chunkSize };
}

// One receiver's session: the unwrapped secrets and the prepared AES key. A session is built from
// the content key and nonce base however they were obtained (today: the RSA key exchange with the
// sharing server), always checked against the key commitment over the manifest's values.
export class E2EESession {
  // Live share: a fresh RSA-OAEP key pair for this download; the server wraps both secrets for it.
  static async exchange(initUrl, manifest) {
    const pair = await subtle.generateKey(
      { name: "RSA-OAEP", modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: "SHA-256" },
      false, ["decrypt"]);
    const response = await fetch(initUrl, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ publicKey: await spkiPem(pair.publicKey) }),
    });
    if (!response.ok) throw new Error(`the key exchange failed (HTTP ${response.status})`);
    let init;
    try {
      init = await response.json();
    } catch {
      throw new Error("the key exchange answer is not JSON");
    }
    for (const field of ["wrappedContentKey", "nonceBase", "commitment"]) {
      if (typeof init[field] !== "string" || !init[field]) throw new Error("the key exchange answer lacks " + field);
    }
    const unwrap = async (b64) =>
      new Uint8Array(await subtle.decrypt({ name: "RSA-OAEP" }, pair.privateKey, fromBase64(b64)));
    return E2EESession.fromSecrets(await unwrap(init.wrappedContentKey), await unwrap(init.nonceBase), manifest,
      fromBase64(init.commitment));
  }

  // contentKey (32 bytes) and nonceBase (12 bytes) as raw bytes; commitment as raw bytes. The
  // content key is wiped once the AES key holds it.
  static async fromSecrets(contentKey, nonceBase, manifest, commitment) {
    if (contentKey.length !== 32 || nonceBase.length !== 12) throw new Error("the content key has the wrong size");
    const expected = await commitmentFor(contentKey, manifest.chunkSize, manifest.filesize, manifest.filename);
    if (!equalConstantTime(expected, commitment))
      throw new Error("the key commitment does not match: refusing to decrypt");
    const aesKey = await subtle.importKey("raw", contentKey, "AES-GCM", false, ["decrypt"]);
    contentKey.fill(0);
    return new E2EESession(aesKey, nonceBase, manifest.filename, manifest.filesize, manifest.chunkSize);
  }

  // Key in the link: the fragment, which the browser never sends anywhere, holds the content key;
  // the manifest's body brings the plain nonce base and the commitment that must accept the key.
  static async fromLinkKey(keyBase64, body, manifest) {
    if (!keyBase64) throw new Error("its key is in its link: open the whole link, including the part after '#'");
    const decode = (text) => {
      try {
        return fromBase64(String(text).trim());
      } catch {
        return new Uint8Array(0);
      }
    };
    const contentKey = decode(keyBase64);
    if (contentKey.length !== 32) throw new Error("the key in the link is damaged (it must be 32 bytes in Base64)");
    if (typeof body.nonceBase !== "string" || typeof body.commitment !== "string") {
      throw new Error("the manifest lacks the check for the link's key");
    }
    return E2EESession.fromSecrets(contentKey, decode(body.nonceBase), manifest, decode(body.commitment));
  }

  constructor(aesKey, nonceBase, fileName, fileSize, chunkSize) {
    this.aesKey = aesKey;
    this.noncePrefix = nonceBase.slice(0, 8);
    this.nameBytes = encoder.encode(fileName);
    this.fileName = fileName;
    this.fileSize = fileSize;
    this.chunkSize = chunkSize;
  }

  // Plaintext of block index from its bare ciphertext and Base64 tag; throws on any tampering.
  async decryptChunk(index, ciphertext, tagBase64) {
    const iv = concat(this.noncePrefix, u32(index));
    const aad = concat(this.nameBytes, u64(this.fileSize), u32(index));
    const sealed = concat(ciphertext, fromBase64(tagBase64));
    return new Uint8Array(await subtle.decrypt({ name: "AES-GCM", iv, additionalData: aad, tagLength: 128 },
      this.aesKey, sealed));
  }
}
