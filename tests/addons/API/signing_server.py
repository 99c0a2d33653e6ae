#!/usr/bin/env python3
"""A stand-in service on 127.0.0.1 for the device client's test: it checks each signed request the way
the service does and answers with what it saw.

Usage: signing_server.py PUBLIC_KEY_BASE64 PORT_FILE
Writes the port it listens on to PORT_FILE once it accepts connections; runs until killed.
"""
import base64
import hashlib
import http.server
import json
import os
import sys
import time
import urllib.parse

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

PUBLIC_KEY = serialization.load_der_public_key(base64.b64decode(sys.argv[1]))
FORM_PAGE = b'<form><input type="hidden" name="csrfmiddlewaretoken" value="page-token-1"></form>'


def body_hash(data: bytes) -> str:
    if len(data) > 256:
        data = data[:128] + data[-128:]
    return hashlib.blake2b(data, digest_size=64).hexdigest()


def signed_body(method: str, content_type: str, raw: bytes) -> bytes:
    if method == "GET":
        return b""
    if method == "POST" and raw:
        try:
            # The client's wire serialization may differ; the signed text is the compact one, in key order.
            return json.dumps(json.loads(raw), separators=(",", ":"), ensure_ascii=True).encode()
        except ValueError:
            return raw
    return raw


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json", extra=()):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def check_signature(self, method, path, raw):
        timestamp = self.headers.get("X-QVN-Timestamp", "")
        signature = self.headers.get("X-QVN-Signature", "")
        text = signed_body(method, self.headers.get("Content-Type", ""), raw)
        canonical = f"{method} {path}\n{timestamp}\n{body_hash(text)}".encode()
        try:
            PUBLIC_KEY.verify(base64.b64decode(signature, validate=True), canonical, ec.ECDSA(hashes.SHA256()))
            verified = True
        except (InvalidSignature, ValueError):
            verified = False
        fresh = timestamp.isdigit() and abs(int(timestamp) - time.time()) < 300
        return verified, fresh

    def handle_any(self, method):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length) if length else b""
        path = url.path
        if path == "/api/refused":
            return self.reply(401, b"<html>log in first</html>", "text/html")
        if path == "/api/forbidden":
            return self.reply(403, {"message": "Server key rotated"})
        if path == "/api/bad":
            return self.reply(400, {"detail": "no message member"})
        if path == "/api/broken":
            return self.reply(500, {"message": "internal"})
        if path == "/api/notjson":
            return self.reply(200, b"plain text", "text/plain")
        if path == "/api/slow":
            time.sleep(3)  # longer than the client's read time-out
            return self.reply(200, {})
        if path == "/api/cut":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b'{"partial": ')
            self.wfile.flush()
            self.close_connection = True
            return None
        if path in ("/user/login", "/user/plain") and method == "GET":
            page = FORM_PAGE if path == "/user/login" else b"<form></form>"
            return self.reply(200, page, "text/html", [("Set-Cookie", "csrftoken=cookie-1; Path=/")])
        if path in ("/user/login", "/user/plain"):
            return self.reply(200, {"form": urllib.parse.parse_qs(raw.decode()),
                                    "cookie": self.headers.get("Cookie"),
                                    "referer": self.headers.get("Referer")})
        verified, fresh = self.check_signature(method, path, raw)
        return self.reply(200, {
            "method": method,
            "path": path,
            "query": urllib.parse.parse_qs(url.query),
            "verified": verified,
            "fresh": fresh,
            "authorization": self.headers.get("Authorization"),
            "contentType": self.headers.get("Content-Type"),
            "bodyLength": len(raw),
            "bodyHash": body_hash(signed_body(method, self.headers.get("Content-Type", ""), raw)),
        })

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    temporary = sys.argv[2] + ".tmp"
    with open(temporary, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(temporary, sys.argv[2])
    server.serve_forever()


if __name__ == "__main__":
    main()
