// The direct peer-to-peer path of the page. The WebRTC subsystem replaces this module with one
// that exports the same function. Contract:
//   tryP2PDownload(context) -> Promise<boolean>
//     context.prefix      "/<uid>": the signalling routes live under it (/offer, /answer, ...)
//     context.fileName, context.fileSize
//     context.e2ee        null, or an E2EESession (frames use the text AAD; see E2EE.js)
//     context.sink        { write(Uint8Array): Promise, close(): Promise, abort(): Promise }
//     context.onProgress  (bytesReceived) => void
//     context.log         (category, message) => void
//   Resolve true when the whole item went into the sink, false (or reject) to fall back to HTTP
//   before anything was written.
export async function tryP2PDownload(_context) {
  return false;
}
