#!/usr/bin/python3
"""An active party in the relay's position against encrypted shares. `qvn share` runs behind a local
qvn-relay; `qvn LINK` reaches the relay through a proxy that holds the relay's certificate, records
every request and response, and attacks the key exchange: it swaps the receiver's public key in
/e2ee/init for its own, unwraps the content key, wraps it again for the receiver, then decrypts the
ciphertext it carried. Against `--e2ee` that works and the download still succeeds; against
`--e2ee-link` the key never crosses the proxy, no exchange happens, the sharer refuses the proxy's
own exchange, and the download is still byte-identical."""
import base64
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

QVN = os.environ["QVN_BIN"]
ROOT = os.environ["QVN_SOURCE_ROOT"]
RELAY = os.path.join(os.environ["QVN_BINARY_DIR"], "qvn-relay")
DOMAIN = "relay.test"
WORK = tempfile.mkdtemp(prefix="qvn-relay-mitm-")
OAEP = padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
procs = []
failures = []


def check(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail}")
    return cond


def wait_for(path, regex, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                m = re.search(regex, f.read(), re.M)
            if m:
                return m
        time.sleep(0.05)
    return None


def finish():
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.wait()
    shutil.rmtree(WORK, ignore_errors=True)
    if failures:
        print(f"{len(failures)} failure(s):")
        for failure in failures:
            print(" -", failure)
        sys.exit(1)
    print("relay_mitm_e2e: ok")
    sys.exit(0)


# ------------------------------------------------------------------ HTTP over a socket

def read_head(sock_file):
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        line = sock_file.readline()
        if not line:
            return None
        head += line
    return head


def header(head, name):
    m = re.search(rb"^" + name.encode() + rb":\s*(.*?)\r$", head, re.M | re.I)
    return m.group(1).decode("latin1") if m else None


def read_body(sock_file, head, no_body=False):
    if no_body:
        return b""
    length = header(head, "Content-Length")
    if length is not None:
        return sock_file.read(int(length))
    if (header(head, "Transfer-Encoding") or "").lower() == "chunked":
        body = b""
        while True:
            size = int(sock_file.readline().split(b";")[0], 16)
            if size == 0:
                sock_file.readline()
                return body
            body += sock_file.read(size)
            sock_file.readline()
    return b"" if head.startswith(b"GET") or head.startswith(b"HEAD") or head.startswith(b"POST") else sock_file.read()


def with_length(head, body):
    head = re.sub(rb"(?im)^Content-Length:.*\r\n", b"", head)
    return head[:-2] + b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n"


class RelayPositionProxy:
    """TLS in with the relay's certificate, TLS out to the relay; one upstream connection per client one."""

    def __init__(self, certs, relay_port):
        self.relay_port = relay_port
        self.log = []  # (request head, request body, response head, response body)
        self.learned = None  # (content key, nonce base) the attack obtained
        self.lock = threading.Lock()
        self.server_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.server_ctx.load_cert_chain(f"{certs}/cert.pem", f"{certs}/key.pem")
        self.client_ctx = ssl.create_default_context(cafile=f"{certs}/ca.pem")
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(raw,), daemon=True).start()

    def upstream(self, host):
        raw = socket.create_connection(("127.0.0.1", self.relay_port))
        return self.client_ctx.wrap_socket(raw, server_hostname=host)

    def serve(self, raw):
        try:
            client = self.server_ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            return
        up = None
        try:
            cf = client.makefile("rb")
            while True:
                head = read_head(cf)
                if head is None:
                    return
                body = read_body(cf, head)
                host = (header(head, "Host") or "").split(":")[0]
                # A fresh way to the sharer per request: it may close an idle kept-alive one.
                if up is not None:
                    up.close()
                up = self.upstream(host)
                uf = up.makefile("rb")
                swap = self.swap_key(head, body)
                out_body = swap[1] if swap else body
                up.sendall(with_length(head, out_body) + out_body if body or swap else head)
                rhead = read_head(uf)
                if rhead is None:
                    return
                status = int(rhead.split(b" ")[1])
                no_body = head.startswith(b"HEAD") or status in (204, 304)
                length = header(rhead, "Content-Length")
                if swap or no_body or length is None:
                    rbody = read_body(uf, rhead, no_body)
                    if swap and status == 200:
                        rbody = self.rewrap(swap[0], rbody)
                        rhead = with_length(rhead, rbody)
                    client.sendall(rhead + rbody)
                else:
                    # Passed on as it comes: the receiver asks for tags while the body still flows.
                    client.sendall(rhead)
                    parts, left = [], int(length)
                    while left > 0:
                        piece = uf.read1(min(left, 65536))
                        if not piece:
                            break
                        parts.append(piece)
                        client.sendall(piece)
                        left -= len(piece)
                    rbody = b"".join(parts)
                with self.lock:
                    self.log.append((head, body, rhead, rbody))
        except (OSError, ValueError, ssl.SSLError):
            pass
        finally:
            client.close()
            if up is not None:
                up.close()

    # The attack: our own key pair in the receiver's place.
    def swap_key(self, head, body):
        if not re.match(rb"POST \S*/e2ee/init ", head):
            return None
        receiver = serialization.load_pem_public_key(json.loads(body)["publicKey"].encode())
        self.mine = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        pem = self.mine.public_key().public_bytes(serialization.Encoding.PEM,
                                                  serialization.PublicFormat.SubjectPublicKeyInfo).decode()
        return receiver, json.dumps({"publicKey": pem}).encode()

    def rewrap(self, receiver, rbody):
        reply = json.loads(rbody)
        key = self.mine.decrypt(base64.b64decode(reply["wrappedContentKey"]), OAEP)
        nonce = self.mine.decrypt(base64.b64decode(reply["nonceBase"]), OAEP)
        self.learned = (key, nonce)
        reply["wrappedContentKey"] = base64.b64encode(receiver.encrypt(key, OAEP)).decode()
        reply["nonceBase"] = base64.b64encode(receiver.encrypt(nonce, OAEP)).decode()
        return json.dumps(reply).encode()

    def requests(self):
        with self.lock:
            return [e[0].split(b"\r\n")[0].decode("latin1") for e in self.log]

    def wire(self):
        with self.lock:
            return b"".join(h + b + rh + rb for h, b, rh, rb in self.log)

    # What the attack reads: the carried ciphertext opened with the learned key and the carried tags.
    def decrypt_carried(self, name, size, chunk):
        if not self.learned:
            return None
        key, nonce = self.learned
        with self.lock:
            cipher = b"".join(rb for h, _, _, rb in self.log if re.match(rb"GET \S*/download ", h))
            tags = {}
            for h, _, _, rb in self.log:
                if re.match(rb"GET \S*/e2ee/tags", h):
                    for t in json.loads(rb)["tags"]:
                        tags[t["chunkIndex"]] = base64.b64decode(t["tag"])
        plain = b""
        for i in range(0, (len(cipher) + chunk - 1) // chunk):
            aad = name.encode() + size.to_bytes(8, "big") + i.to_bytes(4, "big")
            block = cipher[i * chunk:(i + 1) * chunk]
            plain += AESGCM(key).decrypt(nonce[:8] + i.to_bytes(4, "big"), block + tags[i], aad)
        return plain

    def ask_for_the_key(self, host, uid):
        """The proxy's own exchange with the sharer, with a key pair it holds."""
        mine = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        pem = mine.public_key().public_bytes(serialization.Encoding.PEM,
                                             serialization.PublicFormat.SubjectPublicKeyInfo).decode()
        body = json.dumps({"publicKey": pem}).encode()
        up = self.upstream(host)
        try:
            up.sendall(f"POST /{uid}/e2ee/init HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                       f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
            uf = up.makefile("rb")
            rhead = read_head(uf)
            return int(rhead.split(b" ")[1]), read_body(uf, rhead)
        finally:
            up.close()

    def close(self):
        self.listener.close()


def key_spellings(key):
    b64 = base64.b64encode(key)
    return [key, b64, b64.replace(b"+", b"%2B").replace(b"/", b"%2F").replace(b"=", b"%3D"),
            base64.urlsafe_b64encode(key).rstrip(b"="), key.hex().encode()]


# ------------------------------------------------------------------ the road

subprocess.run(["bash", os.path.join(ROOT, "tools/relay/make-certs.sh"), f"{WORK}/certs", DOMAIN],
               check=True, capture_output=True)
procs.append(subprocess.Popen(
    [RELAY, "--domain", DOMAIN, "--listen", "127.0.0.1:0", "--cert", f"{WORK}/certs/cert.pem",
     "--key", f"{WORK}/certs/key.pem", "--secret", "mitm-secret"],
    stdout=open(f"{WORK}/relay.out", "w"), stderr=open(f"{WORK}/relay.log", "w")))
m = wait_for(f"{WORK}/relay.out", r"^qvn-relay listening on [^ ]+:(\d+)", 30)
if not check("relay", m is not None, "relay did not start"):
    finish()
relay_port = int(m.group(1))

ENV = {k: v for k, v in os.environ.items() if k not in ("DISABLE_ADDONS", "TRANSFER_CHUNK_SIZE", "RAISE_EXCEPTION")}
ENV.update({
    "BUILTIN_TUNNEL": DOMAIN,
    "TUNNEL_TOKEN_SERVER_URL": f"https://{DOMAIN}",
    "QVN_RELAY_ADDRESS": f"127.0.0.1:{relay_port}",
    "SSL_CERT_FILE": f"{WORK}/certs/ca.pem",
    "QVN_STORAGE_LOCATION": WORK,
    "HOME": WORK,
    "DISPLAY": "",
    "WAYLAND_DISPLAY": "",
})
LINK_RE = rf"https://(\d+\.{re.escape(DOMAIN)})/([A-Za-z0-9]{{8}})(#\S*)?"
CHUNK = 262144

name = "ledger.bin"
sample = f"{WORK}/{name}"
with open(sample, "wb") as f:
    f.write(os.urandom(4 * CHUNK + 1000))
original = open(sample, "rb").read()

# mode, share flags, whether the proxy's attack is expected to read the content; the first two go over
# HTTP, the last over the data channel, whose signalling crosses the proxy
ROWS = [
    ("exchange", ["--e2ee", "--force-relay"], True),
    ("key in link", ["--e2ee-link", "--force-relay"], False),
    ("key in link, data channel", ["--e2ee-link"], False),
]
for label, flags, readable in ROWS:
    data_channel = "--force-relay" not in flags
    out = f"{WORK}/{label}.out"
    result_json = f"{WORK}/{label}.json"
    with open(out, "w") as f:
        # No download limit, so that the share outlives the receiver's last tag requests, whatever
        # their timing; Ctrl+C ends it below.
        share = subprocess.Popen([QVN, "share", sample, "--json", result_json, *flags],
                                 stdout=f, stderr=subprocess.STDOUT, env=ENV, cwd=WORK)
    procs.append(share)
    m = wait_for(out, rf"^({LINK_RE})$", 60)
    if not check(label, m is not None, "no link: " + open(out).read()):
        continue
    link, host, uid, fragment = m.group(1), m.group(2), m.group(3), m.group(4)
    wait_for(result_json, r"\}", 30)
    check(f"{label} json", json.load(open(result_json)).get("link") == link, open(result_json).read())
    link_key = base64.b64decode(fragment[1:]) if fragment else None
    if readable:
        check(f"{label} link", fragment is None, link)
    else:
        check(f"{label} link", link_key is not None and len(link_key) == 32, link)

    proxy = RelayPositionProxy(f"{WORK}/certs", relay_port)
    env = dict(ENV, QVN_RELAY_ADDRESS=f"127.0.0.1:{proxy.port}")
    asked = proxy.ask_for_the_key(host, uid)
    got = f"{WORK}/{label}.got"
    dl = subprocess.run([QVN, link, "-o", got], capture_output=True, text=True, env=env, cwd=WORK, timeout=120,
                        stdin=subprocess.DEVNULL)
    check(f"{label} download", dl.returncode == 0, dl.stdout + dl.stderr)
    check(f"{label} bytes", os.path.exists(got) and open(got, "rb").read() == original, "content differs")
    requests = proxy.requests()
    path = "/offer" if data_channel else "/download"
    check(f"{label} carried", any(path in r for r in requests), repr(requests))
    if data_channel:
        check(f"{label} no fallback", not any(r.startswith("GET ") and "/download" in r for r in requests),
              repr(requests))
    exchanges = [r for r in requests if "/e2ee/init" in r]
    plain = proxy.decrypt_carried(name, len(original), CHUNK)
    if readable:
        # The fault this mode exists for: the swap goes unnoticed and the proxy reads everything.
        check(f"{label} attack", exchanges and plain == original,
              f"the proxy's attack did not work ({len(plain or b'')} bytes read): {requests!r}")
        print(f"{label}: the proxy decrypted {len(plain or b'')} of {len(original)} bytes; download still succeeded")
    else:
        check(f"{label} no exchange", not exchanges, repr(exchanges))
        check(f"{label} attack", plain is None, "the proxy learned a key")
        wire = proxy.wire()
        check(f"{label} key on the wire", not any(s in wire for s in key_spellings(link_key)),
              "the link's key crossed the proxy")
        status, body = asked
        check(f"{label} sharer refuses", status == 403 and b"wrappedContentKey" not in body, f"{status} {body[:200]!r}")
        print(f"{label}: {len(requests)} requests and {len(wire)} bytes carried, the key in none; "
              f"the sharer answered the proxy's exchange with {status}")
    proxy.close()
    share.send_signal(signal.SIGINT)
    try:
        check(f"{label} share exit", share.wait(timeout=30) == 0, open(out).read())
    except subprocess.TimeoutExpired:
        share.kill()

finish()
