// One browser case, for any harness: a share whose content key is in its link's fragment, opened
// through a proxy in the relay's position. The page must decrypt byte for byte while the proxy,
// which records every byte both ways, never sees the key in any spelling, sees no key exchange, and
// is refused when it asks the sharer for the key itself.
//   linkKeyCase(download, { start, content, uid, dataChannel })
//     start() -> Promise<{ port, fragment }>: starts a share host with --e2ee-link;
//     download(url) -> Promise<Buffer>: the harness opens the page at url, clicks Download and
//     returns the saved bytes; dataChannel: the host offers WebRTC and the page must use it.
import { createHash, generateKeyPairSync } from "node:crypto";
import net from "node:net";

// Every way the key could be written on the wire.
function keySpellings(fragment) {
  const raw = Buffer.from(fragment, "base64");
  const forms = [fragment, encodeURIComponent(fragment), fragment.replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, ""),
    raw.toString("hex")];
  return [...forms.map((f) => Buffer.from(f, "latin1")), raw];
}

// Passes traffic through and keeps all of it, both ways, with the request lines.
function recordingAllProxy(targetPort) {
  const state = { requests: [], up: [], down: [], server: null, port: 0 };
  state.server = net.createServer((client) => {
    const upstream = net.connect(targetPort, "127.0.0.1");
    client.on("data", (d) => {
      state.up.push(Buffer.from(d));
      for (const m of d.toString("latin1").matchAll(/^(GET|POST|HEAD|PUT) (\S+) HTTP\/1\.[01]\r$/gm)) {
        state.requests.push(`${m[1]} ${m[2]}`);
      }
      upstream.write(d);
    });
    upstream.on("data", (d) => {
      state.down.push(Buffer.from(d));
      client.write(d);
    });
    upstream.on("end", () => client.end());
    client.on("end", () => upstream.end());
    upstream.on("error", () => client.destroy());
    client.on("error", () => upstream.destroy());
  });
  return new Promise((done) => state.server.listen(0, "127.0.0.1", () => {
    state.port = state.server.address().port;
    done(state);
  }));
}

// The proxy's own try: hand the sharer a key pair it holds and ask for the wrapped content key.
async function askSharerForTheKey(port, uid) {
  const { publicKey } = generateKeyPairSync("rsa", { modulusLength: 2048 });
  const pem = publicKey.export({ type: "spki", format: "pem" });
  const response = await fetch(`http://127.0.0.1:${port}/${uid}/e2ee/init`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ publicKey: pem }),
  });
  return { status: response.status, body: await response.text() };
}

const sha = (bytes) => createHash("sha256").update(bytes).digest("hex");

export async function linkKeyCase(download, options) {
  const { content, uid } = options;
  const { port, fragment } = await options.start();
  if (Buffer.from(fragment, "base64").length !== 32) throw new Error("the fragment is no 32-byte key");
  const proxy = await recordingAllProxy(port);
  try {
    const bytes = await download(`http://127.0.0.1:${proxy.port}/${uid}#${fragment}`);
    if (sha(bytes) !== sha(content)) throw new Error(`bytes differ (${bytes.length} vs ${content.length})`);
    // Over the data channel the page asks for an offer and never falls back to the download route.
    const http = proxy.requests.some((r) => /^GET \/[^ ]*\/download\b/.test(r));
    const offer = proxy.requests.some((r) => /^GET \/[^ ]*\/offer\b/.test(r));
    if (options.dataChannel ? !offer || http : !http) {
      throw new Error("the download did not take the expected path: " + proxy.requests.join(", "));
    }
    const exchange = proxy.requests.filter((r) => r.includes("/e2ee/init"));
    if (exchange.length) throw new Error("the page asked for a key exchange: " + exchange.join(", "));
    const wire = { up: Buffer.concat(proxy.up), down: Buffer.concat(proxy.down) };
    for (const [way, bytesSeen] of Object.entries(wire)) {
      for (const spelling of keySpellings(fragment)) {
        if (bytesSeen.includes(spelling)) throw new Error(`the key crossed the proxy (${way})`);
      }
    }
    const attempt = await askSharerForTheKey(proxy.port, uid);
    if (attempt.status !== 403 || attempt.body.includes("wrappedContentKey")) {
      throw new Error(`the sharer answered the proxy's key exchange: ${attempt.status} ${attempt.body.slice(0, 200)}`);
    }
  } finally {
    proxy.server.close();
  }
}
