#!/usr/bin/python3
"""A scripted HTTP server for downloader tests.

Usage: stand_in_server.py ROUTES_JSON LOG_FILE
Binds 127.0.0.1 on a free port, prints "PORT <n>" and serves the routes:
  {"/path": {"status": 200, "headers": {...}, "body": "text" | "bodyFile": "/abs/file" | "bodyHex": "..",
             "range": true, "delay": 0.0, "stallAfter": n, "methods": {"HEAD": {...overrides...}}}}
"rangeFrom": n answers a range request with the body from byte n, labelled so (a server that ignores the
offset asked for); "endless": true sends the body again and again without Content-Length until the
client leaves.
"e2eeInit": {"contentKeyHex", "nonceBaseHex", "commitment"} answers a key exchange with the request's
publicKey. A route "*" matches any path not listed. Every request is appended to LOG_FILE as one JSON line
{"method", "path", "headers", "body"}; the routes file is re-read for every request so a test can change it.
"""
import fcntl
import json
import struct
import termios
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROUTES_FILE, LOG_FILE = sys.argv[1], sys.argv[2]
LOG_LOCK = threading.Lock()


def load_route(method, path):
    with open(ROUTES_FILE) as f:
        routes = json.load(f)
    route = routes.get(path)
    if route is None:
        route = routes.get(path.split("?", 1)[0])
    if route is None:
        route = routes.get("*")
    if route is None:
        return None
    route = dict(route)
    route.update(route.pop("methods", {}).get(method, {}))
    return route


def route_body(route):
    if "bodyFile" in route:
        with open(route["bodyFile"], "rb") as f:
            return f.read()
    if "bodyHex" in route:
        return bytes.fromhex(route["bodyHex"])
    return route.get("body", "").encode()


def wrap_keys(spec, request_body):
    """The sender's key-exchange answer: content key and nonce base wrapped for the caller's RSA key."""
    import base64
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import padding
    public_key = serialization.load_pem_public_key(json.loads(request_body)["publicKey"].encode())
    oaep = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
    answer = {}
    for field, source in (("wrappedContentKey", "contentKeyHex"), ("nonceBase", "nonceBaseHex")):
        if source in spec:
            answer[field] = base64.b64encode(public_key.encrypt(bytes.fromhex(spec[source]), oaep)).decode()
    if "commitment" in spec:
        answer["commitment"] = spec["commitment"]
    return json.dumps(answer)


def unacknowledged(sock):
    """Bytes the peer has not acknowledged yet (SIOCOUTQ)."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        entry = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                 "body": body.decode("utf-8", "replace")}
        with LOG_LOCK, open(LOG_FILE, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        request_body = self.rfile.read(length) if length else b""
        self.record(request_body)
        route = load_route(self.command, self.path)
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        time.sleep(route.get("delay", 0))
        if "e2eeInit" in route:
            route = dict(route, body=wrap_keys(route["e2eeInit"], request_body))
        body = route_body(route)
        status = route.get("status", 200)
        headers = dict(route.get("headers", {}))
        start = 0
        if route.get("range") and self.headers.get("Range", "").startswith("bytes="):
            start = int(self.headers["Range"][6:].split("-")[0])
            start = route.get("rangeFrom", start)
            status = 206
            headers["Content-Range"] = "bytes %d-%d/%d" % (start, len(body) - 1, route.get("rangeTotal", len(body)))
        payload = body[start:]
        if route.get("endless") and self.command != "HEAD":
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(payload or b"x" * 65536)
            except OSError:
                pass
            self.close_connection = True
            return
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        if "Content-Length" not in headers:
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command == "HEAD":
            return
        stall_after = route.get("stallAfter")
        if stall_after is not None:
            self.wfile.write(payload[:stall_after])
            self.wfile.flush()
            # Tell the test once the receiver's kernel has every byte (nothing left unacknowledged).
            deadline = time.monotonic() + 10
            while unacknowledged(self.connection) and time.monotonic() < deadline:
                time.sleep(0.01)
            print("STALLED %s" % self.path, flush=True)
            time.sleep(route.get("stallSeconds", 30))
            return
        if route.get("cutAfter") is not None:
            self.wfile.write(payload[:route["cutAfter"]])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(payload)

    do_GET = do_HEAD = do_POST = do_PUT = serve


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
