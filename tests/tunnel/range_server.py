#!/usr/bin/python3
"""Static files with single byte ranges, on 127.0.0.1 and a free port; stands in for the sharing server.

range_server.py DIR [CERT KEY]: with a certificate it serves HTTPS with AES-128-GCM, the cipher
the relay picks, so that a benchmark can compare the tunnel with one direct TLS hop."""
import http.server
import os
import re
import ssl
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))

    def do_GET(self):
        path = self.translate_path(self.path)
        if not os.path.isfile(path):
            self.send_error(404)
            return
        size = os.path.getsize(path)
        start, end, status = 0, size - 1, 200
        match = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        if match:
            start = int(match.group(1))
            end = min(int(match.group(2)) if match.group(2) else size - 1, size - 1)
            status = 206
        self.send_response(status)
        self.send_header("Content-Length", str(end - start + 1))
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.end_headers()
        with open(path, "rb") as f:
            f.seek(start)
            left = end - start + 1
            while left > 0:
                chunk = f.read(min(left, 262144))
                if not chunk:
                    break
                self.wfile.write(chunk)
                left -= len(chunk)


os.chdir(sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
scheme = "HTTP"
if len(sys.argv) > 3:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    # TLS 1.3 suites cannot be chosen from Python; TLS 1.2 with the same bulk cipher costs the same.
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_ciphers("ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256")
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    scheme = "HTTPS"
print("Serving %s on 127.0.0.1 port %d" % (scheme, server.server_address[1]), flush=True)
server.serve_forever()
