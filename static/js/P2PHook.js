// The direct peer-to-peer path of the page, tried before the HTTP download. Contract:
//   tryP2PDownload(context) -> Promise<boolean>
//     context.prefix      "/<uid>": the signalling routes live under it (/offer, /answer, ...)
//     context.fileName, context.fileSize
//     context.e2ee        null, or an E2EESession (frames use the text AAD; see E2EE.js)
//     context.sink        { write(Uint8Array): Promise, close(): Promise, abort(): Promise }
//     context.onProgress  (bytesReceived) => void
//     context.log         (category, message) => void
//     context.onPhase     optional (phase, detail) => void: "gathering", "checking" {local, remote},
//                         "connected", "relay" (continuing over HTTP), "fallback" {reason}
//   Resolve true when the whole item went into the sink, false (or reject) to fall back to HTTP
//   before anything was written.
export { tryP2PDownload } from "/static/js/WebRTC.js";
