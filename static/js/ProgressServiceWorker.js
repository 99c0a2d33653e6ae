// Streams a download the page produces straight into the browser's download manager, so that a
// large file never has to sit in memory. The page posts {id, name, size} with a MessagePort; the
// worker then answers a navigation to <scope>qvn-stream/<id> with a response fed from that port.
const pending = new Map();

self.addEventListener("install", () => self.skipWaiting());
self.addEventListener("activate", (event) => event.waitUntil(self.clients.claim()));

self.addEventListener("message", (event) => {
  const data = event.data || {};
  if (data.type !== "qvn-stream" || !event.ports[0]) return;
  const port = event.ports[0];
  const stream = new ReadableStream({
    start(controller) {
      port.onmessage = ({ data: msg }) => {
        if (msg.chunk) controller.enqueue(new Uint8Array(msg.chunk));
        else if (msg.done) controller.close();
        else if (msg.abort) controller.error(new Error("aborted"));
      };
    },
    cancel() {
      port.postMessage({ cancelled: true });
    },
  });
  pending.set(String(data.id), { stream, name: data.name, size: data.size });
  port.postMessage({ ready: true });
});

self.addEventListener("fetch", (event) => {
  const url = new URL(event.request.url);
  const marker = "/qvn-stream/";
  const at = url.pathname.indexOf(marker);
  if (at < 0) return;
  const id = url.pathname.slice(at + marker.length);
  const entry = pending.get(id);
  if (!entry) return;
  pending.delete(id);
  const headers = new Headers({
    "Content-Type": "application/octet-stream",
    "Content-Disposition": "attachment; filename*=UTF-8''" + encodeURIComponent(entry.name),
  });
  if (entry.size > 0) headers.set("Content-Length", String(entry.size));
  event.respondWith(new Response(entry.stream, { headers }));
});
